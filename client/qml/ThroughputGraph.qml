// The connection's throughput over the last minute: bytes per second received and sent, one sample per
// status update, oldest on the left. Drawn on one canvas; a new sample repaints it, nothing is created per
// sample.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: graph

    property var inRates: []
    property var outRates: []
    property real maxRate: 1
    property string inRateText
    property string outRateText
    readonly property color inColor: Theme.primary
    readonly property color outColor: Theme.tertiary
    readonly property int samples: 60

    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        Rectangle { width: 8; height: 8; radius: 4; color: graph.inColor }
        Label {
            text: qsTr("Приём")
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Label {
            objectName: "inRateText"
            text: graph.inRateText
            font.pixelSize: 12
            font.bold: true
            color: Theme.textOnSurface
        }
        Item { Layout.preferredWidth: 10 }
        Rectangle { width: 8; height: 8; radius: 4; color: graph.outColor }
        Label {
            text: qsTr("Передача")
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Label {
            objectName: "outRateText"
            text: graph.outRateText
            font.pixelSize: 12
            font.bold: true
            color: Theme.textOnSurface
        }
        Item { Layout.fillWidth: true }
    }

    Canvas {
        id: canvas
        objectName: "throughputCanvas"
        Layout.fillWidth: true
        Layout.preferredHeight: 64

        function series(ctx, rates, stroke, fill) {
            const n = rates ? rates.length : 0
            if (n === 0)
                return
            const step = width / (graph.samples - 1)
            const top = 2
            const h = height - top - 1
            const scale = graph.maxRate > 0 ? graph.maxRate : 1
            // The newest sample sits at the right edge.
            const x0 = width - (n - 1) * step
            const yOf = v => top + h - Math.min(1, Math.max(0, v / scale)) * h
            ctx.beginPath()
            ctx.moveTo(x0, height)
            for (let i = 0; i < n; ++i)
                ctx.lineTo(x0 + i * step, yOf(rates[i]))
            ctx.lineTo(x0 + (n - 1) * step, height)
            ctx.closePath()
            ctx.fillStyle = fill
            ctx.fill()
            ctx.beginPath()
            for (let i = 0; i < n; ++i) {
                if (i === 0)
                    ctx.moveTo(x0, yOf(rates[0]))
                else
                    ctx.lineTo(x0 + i * step, yOf(rates[i]))
            }
            ctx.strokeStyle = stroke
            ctx.lineWidth = 1.5
            ctx.stroke()
        }

        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            // The baseline, and faint lines at a third and two thirds of the scale.
            ctx.lineWidth = 1
            ctx.strokeStyle = Theme.tint(Theme.outline, 0.5)
            ctx.beginPath()
            for (const f of [1 / 3, 2 / 3]) {
                const y = Math.round(height - 1 - f * (height - 3)) + 0.5
                ctx.moveTo(0, y)
                ctx.lineTo(width, y)
            }
            ctx.stroke()
            ctx.strokeStyle = Theme.outline
            ctx.beginPath()
            ctx.moveTo(0, height - 0.5)
            ctx.lineTo(width, height - 0.5)
            ctx.stroke()
            series(ctx, graph.outRates, graph.outColor, Theme.tint(graph.outColor, 0.15))
            series(ctx, graph.inRates, graph.inColor, Theme.tint(graph.inColor, 0.18))
        }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
    }

    onInRatesChanged: canvas.requestPaint()
    onOutRatesChanged: canvas.requestPaint()
    onMaxRateChanged: canvas.requestPaint()
    onInColorChanged: canvas.requestPaint()
    Connections {
        target: Theme
        function onDarkChanged() { canvas.requestPaint() }
    }
}
