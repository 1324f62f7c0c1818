import QtQuick
import QtQuick.Controls
import Drelmo.Tolvan

// The application's only window; it has no menu, so nothing opens another.
ApplicationWindow {
    id: window
    required property TolvanBridge bridge

    title: "Drelmo-xTolvan"
    width: 860
    height: 700
    minimumWidth: 760
    minimumHeight: 620
    visible: true

    ContentView {
        anchors.fill: parent
        bridge: window.bridge
    }
}
