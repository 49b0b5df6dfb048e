// A small line icon drawn from path data, in any colour; `filled` picks the solid form where one exists.
import QtQuick
import QtQuick.Shapes

Item {
    id: root

    property string name
    property bool filled: false
    property color color: "black"

    implicitWidth: 24
    implicitHeight: 24

    // name: [outline path, solid path or "" when the icon has only a line form]
    readonly property var _paths: ({
        "home": ["M3 11 L12 3 L21 11 M5 9.5 V21 H10 V15 H14 V21 H19 V9.5",
                 "M12 2.5 L22 11.5 H19.5 V21 H14 V15 H10 V21 H4.5 V11.5 H2 Z"],
        "route": ["M6 21 A2.5 2.5 0 1 0 6 16 A2.5 2.5 0 1 0 6 21 Z M18 8 A2.5 2.5 0 1 0 18 3 A2.5 2.5 0 1 0 18 8 Z M6 16 V12 A3 3 0 0 1 9 9 H15 A3 3 0 0 0 18 6 M18 8 V10",
                  "M6 22 A3.5 3.5 0 1 0 6 15 A3.5 3.5 0 1 0 6 22 Z M18 9 A3.5 3.5 0 1 0 18 2 A3.5 3.5 0 1 0 18 9 Z M4.8 15.2 V12 A4.2 4.2 0 0 1 9 7.8 H15 A1.8 1.8 0 0 0 16.8 6 H19.2 A4.2 4.2 0 0 1 15 10.2 H9 A1.8 1.8 0 0 0 7.2 12 V15.2 Z"],
        "settings": ["M19.42 10.34 L21.92 10.70 L21.92 13.30 L19.42 13.66 L18.42 16.07 L19.93 18.09 L18.09 19.93 L16.07 18.42 L13.66 19.42 L13.30 21.92 L10.70 21.92 L10.34 19.42 L7.93 18.42 L5.91 19.93 L4.07 18.09 L5.58 16.07 L4.58 13.66 L2.08 13.30 L2.08 10.70 L4.58 10.34 L5.58 7.93 L4.07 5.91 L5.91 4.07 L7.93 5.58 L10.34 4.58 L10.70 2.08 L13.30 2.08 L13.66 4.58 L16.07 5.58 L18.09 4.07 L19.93 5.91 L18.42 7.93 Z M15 12 A3 3 0 1 0 9 12 A3 3 0 1 0 15 12 Z",
                     "M19.42 10.34 L21.92 10.70 L21.92 13.30 L19.42 13.66 L18.42 16.07 L19.93 18.09 L18.09 19.93 L16.07 18.42 L13.66 19.42 L13.30 21.92 L10.70 21.92 L10.34 19.42 L7.93 18.42 L5.91 19.93 L4.07 18.09 L5.58 16.07 L4.58 13.66 L2.08 13.30 L2.08 10.70 L4.58 10.34 L5.58 7.93 L4.07 5.91 L5.91 4.07 L7.93 5.58 L10.34 4.58 L10.70 2.08 L13.30 2.08 L13.66 4.58 L16.07 5.58 L18.09 4.07 L19.93 5.91 L18.42 7.93 Z M15 12 A3 3 0 1 0 9 12 A3 3 0 1 0 15 12 Z"],
        "info": ["M12 21.5 A9.5 9.5 0 1 0 12 2.5 A9.5 9.5 0 1 0 12 21.5 Z M12 11 V17 M12 7.2 V7.4",
                 "M12 22 A10 10 0 1 0 12 2 A10 10 0 1 0 12 22 Z M11 10.5 V17.5 H13 V10.5 Z M11 6.5 V8.5 H13 V6.5 Z"],
        "block": ["M12 21.5 A9.5 9.5 0 1 0 12 2.5 A9.5 9.5 0 1 0 12 21.5 Z M5.3 5.3 L18.7 18.7",
                  "M12 22 A10 10 0 1 0 12 2 A10 10 0 1 0 12 22 Z M6.3 7.7 L16.3 17.7 A7 7 0 0 1 6.3 7.7 Z M7.7 6.3 A7 7 0 0 1 17.7 16.3 Z"],
        "list": ["M8 6 H21 M8 12 H21 M8 18 H21 M3.5 6 H4.5 M3.5 12 H4.5 M3.5 18 H4.5",
                 "M7 4.8 H21 V7.2 H7 Z M7 10.8 H21 V13.2 H7 Z M7 16.8 H21 V19.2 H7 Z M2.8 4.5 H5.2 V7.5 H2.8 Z M2.8 10.5 H5.2 V13.5 H2.8 Z M2.8 16.5 H5.2 V19.5 H2.8 Z"],
        "menu": ["M3 6 H21 M3 12 H21 M3 18 H21", ""],
        "close": ["M5 5 L19 19 M19 5 L5 19", ""],
        "swap": ["M4 8 H19 M15 4 L19 8 L15 12 M20 16 H5 M9 12 L5 16 L9 20", ""],
        "computer": ["M3 4.5 H21 V16 H3 Z M8 20 H16 M12 16 V20", ""],
        "router": ["M3 13 H21 V19 H3 Z M6.5 16 H7.5 M10 16 H11 M17 13 V5 M14 7 A4 4 0 0 1 20 7", ""],
        "check": ["M4.5 12.5 L9.5 17.5 L19.5 6.5", ""],
        "lock": ["M6 10.5 H18 V20.5 H6 Z M8.5 10.5 V7.5 A3.5 3.5 0 0 1 15.5 7.5 V10.5 M12 14 V17",
                 "M5 9.8 H19 V21.2 H5 Z M7.6 9.8 V7.5 A4.4 4.4 0 0 1 16.4 7.5 V9.8 H14.4 V7.5 A2.4 2.4 0 0 0 9.6 7.5 V9.8 Z"],
        "globe": ["M12 21.5 A9.5 9.5 0 1 0 12 2.5 A9.5 9.5 0 1 0 12 21.5 Z M12 2.5 A4.5 9.5 0 0 1 12 21.5 A4.5 9.5 0 0 1 12 2.5 Z M2.5 12 H21.5 M4.2 7 H19.8 M4.2 17 H19.8", ""],
        "cloudDown": ["M7.5 18 H6.5 A4.5 4.5 0 0 1 5.8 9.05 A6.2 6.2 0 0 1 17.7 8.2 A4.9 4.9 0 0 1 17.5 18 H16.5 M12 11 V20.5 M9 17.5 L12 20.5 L15 17.5", ""],
        "cloudUp": ["M7.5 18 H6.5 A4.5 4.5 0 0 1 5.8 9.05 A6.2 6.2 0 0 1 17.7 8.2 A4.9 4.9 0 0 1 17.5 18 H16.5 M12 20.5 V11 M9 14 L12 11 L15 14", ""],
        "dns": ["M3.5 4 H20.5 V10 H3.5 Z M3.5 14 H20.5 V20 H3.5 Z M7 7 H8 M7 17 H8 M11 7 H17 M11 17 H17", ""],
        "delete": ["M4 6.5 H20 M9.5 6.5 V3.5 H14.5 V6.5 M6 6.5 L7 20.5 H17 L18 6.5 M10 10.5 V16.5 M14 10.5 V16.5", ""],
        "checkCircle": ["M12 21.5 A9.5 9.5 0 1 0 12 2.5 A9.5 9.5 0 1 0 12 21.5 Z M7.5 12.5 L10.5 15.5 L16.5 9", ""],
        "http": ["M8 7 L3 12 L8 17 M16 7 L21 12 L16 17 M14 4.5 L10 19.5", ""],
        "wifi": ["M2.5 9 A14 14 0 0 1 21.5 9 M5.5 12.5 A9.5 9.5 0 0 1 18.5 12.5 M8.7 15.8 A5 5 0 0 1 15.3 15.8 M12 19.4 V19.6", ""],
        "speed": ["M4.2 18 A9 9 0 1 1 19.8 18 M12 14.5 L16 9 M13.5 14.5 A1.5 1.5 0 1 0 10.5 14.5 A1.5 1.5 0 1 0 13.5 14.5 Z", ""],
        "copy": ["M9 9 H20 V20 H9 Z M15 9 V4 H4 V15 H9", ""],
        "unlock": ["M5 11 H19 V21 H5 Z M8 11 V7 A4 4 0 0 1 15.6 5.3 M12 14.5 V17.5", ""],
        "update": ["M20 12 A8 8 0 1 1 17.66 6.34 M20.5 3.5 V8.5 H15.5", ""],
        "download": ["M12 3.5 V15 M7 10.5 L12 15.5 L17 10.5 M4 19.5 H20", ""],
        "search": ["M10.5 17.5 A7 7 0 1 0 10.5 3.5 A7 7 0 1 0 10.5 17.5 Z M15.5 15.5 L20.5 20.5", ""],
        "warning": ["M12 3.5 L21.5 20 H2.5 Z M12 10 V14.5 M12 17.2 V17.4", ""],
        "chevron": ["M9 5 L16 12 L9 19", ""],
        "activity": ["M2.5 12 H6.5 L9.5 4.5 L14.5 19.5 L17.5 12 H21.5", ""]
    })

    readonly property var _entry: _paths[name] || ["", ""]
    readonly property bool _solid: filled && _entry[1] !== ""

    Shape {
        width: 24
        height: 24
        anchors.centerIn: parent
        scale: Math.min(root.width, root.height) / 24
        layer.enabled: true
        layer.samples: 4
        layer.textureSize: Qt.size(width * scale * 2, height * scale * 2)

        ShapePath {
            strokeColor: root._solid ? "transparent" : root.color
            strokeWidth: root._solid ? 0 : 1.8
            fillColor: root._solid ? root.color : "transparent"
            fillRule: ShapePath.OddEvenFill
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root._solid ? root._entry[1] : root._entry[0] }
        }
    }
}
