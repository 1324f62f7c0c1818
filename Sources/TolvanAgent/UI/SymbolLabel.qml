import QtQuick
import QtQuick.Controls

// A label with an icon before it.
Row {
    id: label
    property alias text: caption.text
    property alias symbol: icon.symbol
    property color textColor: caption.palette.windowText
    property color iconColor: textColor
    spacing: 5

    SymbolIcon {
        id: icon
        width: 15
        height: 15
        color: label.iconColor
        anchors.verticalCenter: parent.verticalCenter
    }
    Label {
        id: caption
        color: label.textColor
        anchors.verticalCenter: parent.verticalCenter
    }
}
