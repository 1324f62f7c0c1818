import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Drelmo.Tolvan

// A button whose title is shown exactly as written (a Button's own text
// takes "&" as the mark of a keyboard mnemonic), never elided: in a layout
// it keeps at least the width of its current title, with the platform's
// room around it.
Button {
    id: button
    property string label

    Accessible.name: label
    leftPadding: Platform.buttonHorizontalPadding
    rightPadding: Platform.buttonHorizontalPadding
    topPadding: Platform.buttonVerticalPadding
    bottomPadding: Platform.buttonVerticalPadding
    Layout.minimumWidth: implicitWidth
    Layout.preferredWidth: implicitWidth
    contentItem: Label {
        text: button.label
        font: button.font
        color: button.highlighted && button.enabled ? button.palette.highlightedText : button.palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
