// The window: the theme (light or dark, from the theme store), and the start screen in it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veyra.Data

ApplicationWindow {
    id: window

    width: 1280
    height: 800
    minimumWidth: 360
    minimumHeight: 480
    visible: true
    title: "Veyra"
    color: Theme.background
    // A change of theme fades the window over 200 ms.
    Behavior on color { ColorAnimation { duration: 200 } }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surface
    Material.foreground: Theme.textOnSurface
    // Texts show as written: no upper-case buttons and tabs.
    font.capitalization: Font.MixedCase
    // What a dialog dims behind it: a dark shade in either theme (the style's own turns the dark theme grey).
    Overlay.modal: Rectangle { color: Theme.dark ? "#99000000" : "#66000000" }

    InitializationScreen {
        objectName: "initializationScreen"
        anchors.fill: parent
    }

    // Over the pages: the shared loading shade, and above it the message bar.
    LoadingOverlay {
        id: loadingOverlay
        z: 90
    }
    Snackbar {
        id: snackbar
        z: 100
    }

    Component.onCompleted: {
        Snack.bar = snackbar
        Loading.overlay = loadingOverlay
    }
}
