// Keeps the item with the keyboard focus in view: when the focus moves to an item inside `flickable`'s
// content (by Tab, say), the view scrolls by the least amount that shows it (Ui.scrollToShow).
import QtQuick
import Veyra.Data

Item {
    id: follower

    property Flickable flickable
    readonly property Item focusItem: Window.activeFocusItem

    function follow() {
        const item = follower.focusItem
        if (!item || !flickable || !flickable.visible)
            return
        let p = item
        while (p && p !== flickable.contentItem)
            p = p.parent
        if (!p)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const origin = flickable.originY
        flickable.contentY = origin + Ui.scrollToShow(flickable.contentY - origin, flickable.height,
                                                      flickable.contentHeight, top - origin,
                                                      top - origin + item.height, 8)
    }

    width: 0
    height: 0
    onFocusItemChanged: follow()
}
