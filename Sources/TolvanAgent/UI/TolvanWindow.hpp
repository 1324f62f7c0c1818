#pragma once

// The application's one window and the pieces around it that the program
// and the tests share: the look, the QML over a bridge, and the logbook
// file dialog.

#include <filesystem>
#include <memory>
#include <optional>

#include <QPointer>
#include <QStringList>

#include "Platform/ApplicationInstance.hpp"

class QApplication;
class QFileDialog;
class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace tolvan {

class TolvanBridge;

namespace ui {

// Before any window exists: the widget style of the controls, the
// application's name, its icon and its desktop entry's name.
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

// Brings the window forward: out of its minimised state, shown, raised and
// given the focus, with the launcher's activation token where the platform
// takes one.
void raiseWindow(QQuickWindow* window, const QString& activationToken = {});

// What the application's instance on the session bus does for a later
// launch: raise the window that `window` points at, or close it to quit. The
// handlers may be called on any thread; they act on the GUI thread.
ApplicationInstance::Handlers instanceHandlers(std::shared_ptr<QPointer<QQuickWindow>> window);

// The logbook chooser's dialog, set up but not shown.
std::unique_ptr<QFileDialog> makeLogbookDialog();
// Shows the dialog modally over `parent` (may be null); the chosen file, or
// nothing when cancelled.
std::optional<std::filesystem::path> chooseLogbook(QWindow* parent);

} // namespace ui
} // namespace tolvan
