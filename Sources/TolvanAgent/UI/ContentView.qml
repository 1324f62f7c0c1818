import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Drelmo.Tolvan

// The whole content of the window: the header and the five cards. Every
// state-dependent text and switch comes from the bridge; this file only
// lays them out.
ScrollView {
    id: view
    required property TolvanBridge bridge

    objectName: "contentView"
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                palette.windowText.b, 0.62)
    readonly property int captionSize: 11
    readonly property int calloutSize: 12

    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    background: Rectangle { color: view.palette.window }

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: view.captionSize
        color: view.secondary
    }

    Item {
        implicitWidth: view.availableWidth
        implicitHeight: column.implicitHeight + 56

        ColumnLayout {
            id: column
            x: 28
            y: 28
            width: parent.width - 56
            spacing: 22

            // ---- Header ----
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 5

                Label {
                    objectName: "titleText"
                    text: "Drelmo-xTolvan"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "subtitleText"
                    text: "A local, restart-safe tolvan for your RUMlog logbook."
                    color: view.secondary
                }
                RowLayout {
                    Layout.topMargin: 7
                    spacing: 8
                    Rectangle {
                        objectName: "statusDot"
                        implicitWidth: 9
                        implicitHeight: 9
                        radius: 4.5
                        color: view.bridge.statusColor
                    }
                    Label {
                        objectName: "statusText"
                        text: view.bridge.status
                        font.weight: Font.Medium
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                    }
                }
                Label {
                    objectName: "detailText"
                    visible: view.bridge.detail !== ""
                    text: view.bridge.detail
                    font.pixelSize: view.calloutSize
                    color: view.secondary
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                }
            }

            // ---- Wavelog API v2 ----
            GroupBox {
                objectName: "wavelogCard"
                title: "Wavelog API v2"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 0

                    GridLayout {
                        objectName: "connectionGrid"
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: 14
                        rowSpacing: 12
                        enabled: view.bridge.connectionEnabled

                        Label { text: "Server URL" }
                        BoundTextField {
                            objectName: "serverURLField"
                            Layout.fillWidth: true
                            placeholderText: "https://…/index.php"
                            modelText: view.bridge.wavelogBaseURL
                            onEdited: (text) => view.bridge.setWavelogBaseURL(text)
                        }

                        Label { text: "API token" }
                        BoundTextField {
                            objectName: "tokenField"
                            Layout.fillWidth: true
                            echoMode: TextInput.Password
                            placeholderText: view.bridge.tokenPlaceholder
                            modelText: view.bridge.token
                            onEdited: (text) => view.bridge.setToken(text)
                        }

                        Label { text: "Station" }
                        Item {
                            Layout.fillWidth: true
                            implicitHeight: stationPicker.visible ? stationPicker.implicitHeight
                                                                  : stationText.implicitHeight
                            Label {
                                id: stationText
                                objectName: "stationText"
                                visible: !view.bridge.showStationPicker
                                text: view.bridge.stationText
                                color: view.secondary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            ComboBox {
                                id: stationPicker
                                objectName: "stationPicker"
                                visible: view.bridge.showStationPicker
                                width: parent.width
                                model: view.bridge.stationRows
                                textRole: "label"
                                valueRole: "value"
                                currentIndex: view.bridge.stationIndex
                                onActivated: (index) => {
                                    view.bridge.chooseStation(valueAt(index))
                                    currentIndex = Qt.binding(() => view.bridge.stationIndex)
                                }
                            }
                        }
                    }

                    RowLayout {
                        Layout.topMargin: 18
                        spacing: 8
                        PlainButton {
                            objectName: "saveConnectButton"
                            label: "Save & Test Connection"
                            enabled: view.bridge.canConnect
                            onClicked: view.bridge.saveAndConnect()
                        }
                        Caption {
                            objectName: "keyringCaption"
                            text: "Token stored only in the system keyring."
                        }
                    }
                }
            }

            // ---- RUMlogNG ----
            GroupBox {
                objectName: "rumlogCard"
                title: "RUMlogNG"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 10

                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: 14
                        rowSpacing: 9

                        Label { text: "Application ID" }
                        BoundTextField {
                            objectName: "applicationIDField"
                            Layout.fillWidth: true
                            placeholderText: view.bridge.bundleIdentifierPlaceholder
                            modelText: view.bridge.rumlogBundleIdentifier
                            onEdited: (text) => view.bridge.setRumlogBundleIdentifier(text)
                        }

                        Label { text: "Target logbook" }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            BoundTextField {
                                objectName: "logbookField"
                                Layout.fillWidth: true
                                placeholderText: "Choose the .rlog file currently open in RUMlog"
                                modelText: view.bridge.rumlogLogbookPath
                                onEdited: (text) => view.bridge.setRumlogLogbookPath(text)
                            }
                            PlainButton {
                                objectName: "chooseLogbookButton"
                                label: "Choose…"
                                onClicked: view.bridge.chooseRumlogLogbook()
                            }
                        }

                        Label { text: "Peer port" }
                        BoundTextField {
                            objectName: "peerPortField"
                            Layout.preferredWidth: 100
                            placeholderText: "12060"
                            modelText: view.bridge.rumlogPortText
                            sameValue: (text, modelText) => view.bridge.portTextMatches(text)
                            onEdited: (text) => view.bridge.setRumlogUDPPort(text)
                        }
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 16
                        SymbolLabel {
                            objectName: "installedLabel"
                            text: view.bridge.installedText
                            symbol: view.bridge.installedSymbol
                        }
                        SymbolLabel {
                            objectName: "instancesLabel"
                            text: view.bridge.instancesText
                            symbol: view.bridge.instancesSymbol
                        }
                        SymbolLabel {
                            objectName: "peerLabel"
                            text: view.bridge.peerText
                            symbol: view.bridge.peerSymbol
                        }
                        Item { Layout.fillWidth: true }
                        PlainButton {
                            objectName: "testRumlogButton"
                            label: "Save & Test Open Logbook"
                            enabled: view.bridge.testRumlogEnabled
                            onClicked: view.bridge.testRumlog()
                        }
                    }

                    Caption {
                        objectName: "rumlogCaption"
                        Layout.topMargin: 8
                        text: view.bridge.rumlogCaption
                    }
                }
            }

            // ---- Bootstrap ----
            GroupBox {
                objectName: "bootstrapCard"
                title: "Initial Wavelog → RUMlog bootstrap"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 10

                    ProgressBar {
                        objectName: "bootstrapProgress"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: view.bridge.bootstrapProgress
                    }

                    // Anchored rather than laid out: Qt 6.4's row layout
                    // inside a column layout keeps a button's old width when
                    // its title changes while shown.
                    Item {
                        Layout.fillWidth: true
                        implicitHeight: Math.max(bootstrapCounts.implicitHeight, bootstrapComplete.implicitHeight,
                                                 pauseButton.implicitHeight, bootstrapButton.implicitHeight)
                        Label {
                            id: bootstrapCounts
                            objectName: "bootstrapCounts"
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.bridge.bootstrapCounts
                            font.pixelSize: view.calloutSize
                        }
                        SymbolLabel {
                            id: bootstrapComplete
                            objectName: "bootstrapComplete"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: view.bridge.bootstrapControl === "complete"
                            text: "Complete"
                            symbol: "checkmark.circle.fill"
                            textColor: view.bridge.completeColor
                        }
                        PlainButton {
                            id: pauseButton
                            objectName: "pauseButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: view.bridge.bootstrapControl === "pause"
                            label: "Pause"
                            onClicked: view.bridge.pauseBootstrap()
                        }
                        PlainButton {
                            id: bootstrapButton
                            objectName: "bootstrapButton"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: view.bridge.bootstrapControl === "start"
                            label: view.bridge.bootstrapButtonTitle
                            // The prominent style: filled with the accent colour.
                            highlighted: true
                            palette.button: enabled ? view.palette.highlight : view.palette.button
                            enabled: view.bridge.bootstrapButtonEnabled
                            onClicked: view.bridge.startBootstrap()
                        }
                    }

                    Caption {
                        objectName: "bootstrapCaption"
                        text: "Each processed page is checkpointed. Restarting the app resumes from the last confirmed RUMlog import. RUMlog may skip records matching its duplicate rule; deletes are blocked during bootstrap."
                    }
                }
            }

            // ---- Two-way live sync ----
            GroupBox {
                objectName: "liveSyncCard"
                title: "Two-way live sync"
                Layout.fillWidth: true

                ColumnLayout {
                    width: parent.width
                    spacing: 10

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        PlainButton {
                            objectName: "syncNowButton"
                            label: "Sync Contacts & Changes Now"
                            enabled: view.bridge.syncNowEnabled
                            onClicked: view.bridge.syncNow()
                        }
                        Switch {
                            objectName: "automaticSwitch"
                            text: "Automatic"
                            checked: view.bridge.automaticSync
                            enabled: view.bridge.automaticEnabled
                            onToggled: {
                                view.bridge.setAutomaticSync(checked)
                                checked = Qt.binding(() => view.bridge.automaticSync)
                            }
                        }
                        Item { Layout.fillWidth: true }
                        RowLayout {
                            Layout.fillWidth: false
                            Layout.preferredWidth: 145
                            spacing: 6
                            Label { text: "Every" }
                            ComboBox {
                                objectName: "pollIntervalPicker"
                                Layout.fillWidth: true
                                model: view.bridge.pollIntervalRows
                                textRole: "label"
                                valueRole: "value"
                                currentIndex: view.bridge.pollIntervalIndex
                                onActivated: (index) => {
                                    view.bridge.setPollInterval(valueAt(index))
                                    currentIndex = Qt.binding(() => view.bridge.pollIntervalIndex)
                                }
                            }
                        }
                    }

                    Caption {
                        objectName: "lastSyncText"
                        visible: view.bridge.lastSyncText !== ""
                        text: view.bridge.lastSyncText
                    }

                    Caption {
                        objectName: "liveSyncCaption"
                        text: "New contacts synchronize on every cycle without rescanning the complete local logbook. While the RUMlog peer is connected, a complete reconciliation checks edits at least every five minutes after the startup grace period and whenever you press Sync; conflicting two-sided edits and deletions are held rather than guessed."
                    }
                }
            }

            // ---- Provider boundary ----
            GroupBox {
                objectName: "providerCard"
                title: "Provider boundary"
                Layout.fillWidth: true

                Label {
                    objectName: "providerText"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    font.pixelSize: view.calloutSize
                    color: view.secondary
                    text: "New contacts and ordinary QSO edits synchronize in both directions. Identity changes are accepted only when they resolve to one unambiguous record. Deletes remain held on both sides, and Wavelog confirmation resources are read-only through API v2, so LoTW/eQSL/QSL confirmation changes are not reported as synchronized."
                }
            }
        }
    }
}
