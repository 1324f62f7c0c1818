import QtQuick
import QtQuick.Controls

// A text field that shows a model value and reports the user's edits. The
// model's value replaces the text only when it stands for something else
// than the text typed, so typing is never undone by its own echo.
TextField {
    id: field
    property string modelText
    property var sameValue: function (text, modelText) { return text === modelText }
    signal edited(string text)

    Component.onCompleted: text = modelText
    onModelTextChanged: if (!sameValue(text, modelText)) text = modelText
    onTextEdited: edited(text)
    onEditingFinished: text = modelText
}
