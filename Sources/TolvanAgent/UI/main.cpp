// drelmo-xtolvan: the agent with its window. One app model lives for the
// whole process; the window mirrors it through the bridge.

#include <QApplication>
#include <QPointer>
#include <QQuickWindow>

#include "Model/TolvanAppModel.hpp"
#include "UI/TolvanBridge.hpp"
#include "UI/TolvanWindow.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    tolvan::ui::configureApplication(application);

    // The chooser runs on the GUI thread, called by the bridge; the window it
    // belongs to exists only once the model is made.
    QPointer<QQuickWindow> window;
    tolvan::TolvanAppServices services;
    services.chooseLogbook = [&window] { return tolvan::ui::chooseLogbook(window.data()); };

    tolvan::TolvanAppModel model(std::move(services));
    tolvan::TolvanBridge bridge(&model);
    tolvan::ui::Window shown = tolvan::ui::loadWindow(bridge);
    if (!shown.window)
        return 1;
    window = shown.window;
    return application.exec();
}
