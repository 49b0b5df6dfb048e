// A push button of the window: Space or Enter presses it from the keyboard, and the focus ring shows when
// it has the keyboard focus. Its text is its accessible name unless `accessibleName` says otherwise.
import QtQuick
import QtQuick.Controls

Button {
    id: button

    property string accessibleName: text

    Accessible.name: accessibleName
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    FocusRing { cornerRadius: 6 }
}
