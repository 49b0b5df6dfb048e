// The window's message bar from anywhere: Main registers its Snackbar here; before that every call does
// nothing.
pragma Singleton
import QtQuick

QtObject {
    property Item bar: null

    // role: "primary" | "error" | "neutral"; durationMs 0: stays until closed, with the action button.
    function show(text, role, durationMs, actionText, actionCallback) {
        if (bar)
            bar.show(text, role, durationMs, actionText, actionCallback)
    }
    function dismiss() { if (bar) bar.dismiss() }
}
