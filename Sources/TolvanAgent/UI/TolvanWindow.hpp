#pragma once

// The application's one window and the pieces around it that the program
// and the tests share: the look, the QML over a bridge, and the logbook
// file dialog.

#include <filesystem>
#include <memory>
#include <optional>

#include <QStringList>

class QApplication;
class QFileDialog;
class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace tolvan {

class TolvanBridge;

namespace ui {

// Before any window exists: the widget style of the controls and the
// application's name.
void configureApplication(QApplication& application);

struct Window {
    std::unique_ptr<QQmlApplicationEngine> engine;
    // Null when the QML failed to load; `warnings` then says why.
    QQuickWindow* window = nullptr;
    QStringList warnings;

    Window();
    Window(Window&&) noexcept;
    Window& operator=(Window&&) noexcept;
    ~Window();
};

// Loads and shows the window over the bridge, which must outlive it.
Window loadWindow(TolvanBridge& bridge);

// The logbook chooser's dialog, set up but not shown.
std::unique_ptr<QFileDialog> makeLogbookDialog();
// Shows the dialog modally over `parent` (may be null); the chosen file, or
// nothing when cancelled.
std::optional<std::filesystem::path> chooseLogbook(QWindow* parent);

} // namespace ui
} // namespace tolvan
