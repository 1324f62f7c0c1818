import QtQuick
import QtQuick.Controls

// A button whose title is shown exactly as written: a Button's own text
// takes "&" as the mark of a keyboard mnemonic.
Button {
    id: button
    property string label

    Accessible.name: label
    contentItem: Label {
        text: button.label
        font: button.font
        color: button.highlighted && button.enabled ? button.palette.highlightedText : button.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
