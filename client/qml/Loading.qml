// The shared loading overlay from anywhere: Main registers its LoadingOverlay here; before that every call
// does nothing.
pragma Singleton
import QtQuick

QtObject {
    property Item overlay: null

    function show(context) { if (overlay) overlay.show(context) }
    function hide() { if (overlay) overlay.hide() }
}
