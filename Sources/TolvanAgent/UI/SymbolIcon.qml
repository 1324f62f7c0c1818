import QtQuick

// The few symbols the window uses, drawn in one colour on a 16-unit square.
Canvas {
    id: icon
    // "checkmark.circle.fill", "xmark.circle", "exclamationmark.triangle",
    // "network" or "network.badge.shield.half.filled".
    property string symbol
    property color color: "black"
    implicitWidth: 16
    implicitHeight: 16

    onSymbolChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function globe(ctx, cx, cy, r) {
        ctx.beginPath()
        ctx.arc(cx, cy, r, 0, 2 * Math.PI)
        ctx.stroke()
        ctx.beginPath()
        ctx.ellipse(cx - r * 0.45, cy - r, r * 0.9, 2 * r)
        ctx.stroke()
        ctx.beginPath()
        ctx.moveTo(cx - r, cy)
        ctx.lineTo(cx + r, cy)
        ctx.moveTo(cx - r * 0.85, cy - r * 0.5)
        ctx.lineTo(cx + r * 0.85, cy - r * 0.5)
        ctx.moveTo(cx - r * 0.85, cy + r * 0.5)
        ctx.lineTo(cx + r * 0.85, cy + r * 0.5)
        ctx.stroke()
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const scale = Math.min(width, height) / 16
        ctx.scale(scale, scale)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 1.4
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        switch (symbol) {
        case "checkmark.circle.fill":
            ctx.beginPath()
            ctx.arc(8, 8, 7.5, 0, 2 * Math.PI)
            ctx.fill()
            ctx.strokeStyle = "white"
            ctx.lineWidth = 1.8
            ctx.beginPath()
            ctx.moveTo(4.6, 8.2)
            ctx.lineTo(7, 10.6)
            ctx.lineTo(11.4, 5.6)
            ctx.stroke()
            break
        case "xmark.circle":
            ctx.beginPath()
            ctx.arc(8, 8, 6.9, 0, 2 * Math.PI)
            ctx.stroke()
            ctx.beginPath()
            ctx.moveTo(5.5, 5.5)
            ctx.lineTo(10.5, 10.5)
            ctx.moveTo(10.5, 5.5)
            ctx.lineTo(5.5, 10.5)
            ctx.stroke()
            break
        case "exclamationmark.triangle":
            ctx.beginPath()
            ctx.moveTo(8, 1.4)
            ctx.lineTo(15, 14.4)
            ctx.lineTo(1, 14.4)
            ctx.closePath()
            ctx.stroke()
            ctx.beginPath()
            ctx.moveTo(8, 6)
            ctx.lineTo(8, 9.8)
            ctx.stroke()
            ctx.beginPath()
            ctx.arc(8, 12.1, 0.85, 0, 2 * Math.PI)
            ctx.fill()
            break
        case "network":
            globe(ctx, 8, 8, 6.9)
            break
        case "network.badge.shield.half.filled":
            globe(ctx, 6.8, 6.8, 5.9)
            // The shield, its left half filled, over a cleared patch of globe.
            ctx.lineWidth = 1.2
            ctx.beginPath()
            ctx.moveTo(12, 8.2)
            ctx.lineTo(15.4, 9.3)
            ctx.quadraticCurveTo(15.4, 14.2, 12, 15.6)
            ctx.quadraticCurveTo(8.6, 14.2, 8.6, 9.3)
            ctx.closePath()
            ctx.save()
            ctx.globalCompositeOperation = "destination-out"
            ctx.lineWidth = 3.4
            ctx.stroke()
            ctx.fill()
            ctx.restore()
            ctx.stroke()
            ctx.beginPath()
            ctx.moveTo(12, 8.2)
            ctx.lineTo(8.6, 9.3)
            ctx.quadraticCurveTo(8.6, 14.2, 12, 15.6)
            ctx.closePath()
            ctx.fill()
            break
        }
    }
}
