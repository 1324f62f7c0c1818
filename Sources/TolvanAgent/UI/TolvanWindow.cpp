#include "UI/TolvanWindow.hpp"

#include <algorithm>
#include <mutex>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QJSEngine>
#include <QJSValue>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QWindow>
#include <QtQml/qqml.h>

#include "Platform/AppIdentifiers.hpp"
#include "UI/TolvanBridge.hpp"

namespace tolvan::ui {

void configureApplication(QApplication& application) {
    application.setApplicationName(QStringLiteral("Drelmo-xTolvan"));
    application.setApplicationDisplayName(QStringLiteral("Drelmo-xTolvan"));
    const QString identifier =
        QString::fromUtf8(identifiers::application.data(), static_cast<qsizetype>(identifiers::application.size()));
    // The shell matches the window to the launcher entry of this name.
    QGuiApplication::setDesktopFileName(identifier);
    // The installed theme's icon first, so that the window and the launcher
    // show the same; the built-in copy for a run from the build folder.
    QGuiApplication::setWindowIcon(
        QIcon::fromTheme(identifier, QIcon(QStringLiteral(":/Drelmo/Desktop/org.drelmoxtolvan.Agent.svg"))));
    // Fusion follows the desktop's palette and looks alike everywhere.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

Window::Window() = default;
Window::Window(Window&&) noexcept = default;
Window& Window::operator=(Window&&) noexcept = default;
Window::~Window() = default;

namespace {

// The room a push button of the desktop's widget style leaves around its
// title, but at least that of GTK's and KDE's buttons (8 beside, 4 above and
// below): Fusion's own 4 beside lets a title touch its frame.
QJSValue platformMetrics(QJSEngine* engine) {
    const QPushButton probe(QStringLiteral("Save & Test Connection"));
    const QSize hint = probe.sizeHint();
    const QSize text = QFontMetrics(probe.font()).size(Qt::TextShowMnemonic, probe.text());
    QJSValue metrics = engine->newObject();
    metrics.setProperty(QStringLiteral("buttonHorizontalPadding"), std::max(8, (hint.width() - text.width()) / 2));
    metrics.setProperty(QStringLiteral("buttonVerticalPadding"), std::max(4, (hint.height() - text.height()) / 2));
    return metrics;
}

} // namespace

Window loadWindow(TolvanBridge& bridge) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        qmlRegisterUncreatableType<TolvanBridge>("Drelmo.Tolvan", 1, 0, "TolvanBridge",
                                                 QStringLiteral("The bridge is made by the program"));
        qmlRegisterSingletonType("Drelmo.Tolvan", 1, 0, "Platform",
                                 [](QQmlEngine*, QJSEngine* engine) { return platformMetrics(engine); });
    });
    Window result;
    result.engine = std::make_unique<QQmlApplicationEngine>();
    QStringList* warnings = &result.warnings;
    QObject::connect(result.engine.get(), &QQmlEngine::warnings, result.engine.get(),
                     [warnings](const QList<QQmlError>& errors) {
                         for (const auto& error : errors)
                             warnings->append(error.toString());
                     });
    result.engine->setInitialProperties({{QStringLiteral("bridge"), QVariant::fromValue(&bridge)}});
    result.engine->load(QUrl(QStringLiteral("qrc:/Drelmo/Main.qml")));
    const auto roots = result.engine->rootObjects();
    if (!roots.isEmpty())
        result.window = qobject_cast<QQuickWindow*>(roots.first());
    return result;
}

void raiseWindow(QQuickWindow* window, const QString& activationToken) {
    if (!window)
        return;
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    // Wayland lets a window take the focus only with the token of the launch
    // that asked for it; Qt's Wayland backend reads it from the environment.
    if (!activationToken.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland"))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    window->requestActivate();
}

ApplicationInstance::Handlers instanceHandlers(std::shared_ptr<QPointer<QQuickWindow>> window) {
    ApplicationInstance::Handlers handlers;
    handlers.activate = [window](const std::string& token) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window, token = QString::fromStdString(token)] { raiseWindow(window->data(), token); },
            Qt::QueuedConnection);
    };
    // As when the user closes the window: the last window closed ends the
    // application.
    handlers.quit = [window] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window] {
                if (QQuickWindow* shown = window->data())
                    shown->close();
                else
                    QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    };
    return handlers;
}

std::unique_ptr<QFileDialog> makeLogbookDialog() {
    auto dialog = std::make_unique<QFileDialog>(nullptr, QStringLiteral("Choose the RUMlog logbook"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose Logbook"));
    return dialog;
}

std::optional<std::filesystem::path> chooseLogbook(QWindow* parent) {
    const auto dialog = makeLogbookDialog();
    if (parent) {
        dialog->winId();
        if (QWindow* handle = dialog->windowHandle())
            handle->setTransientParent(parent);
    }
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    return std::filesystem::path(QFile::encodeName(files.first()).toStdString());
}

} // namespace tolvan::ui
