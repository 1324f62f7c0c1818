// drelmo-xtolvan: the agent with its window. One copy runs per desktop
// session: a later launch asks the running one to raise its window and ends.
// One app model lives for the whole process; the window mirrors it through
// the bridge, and closing the window ends the process.

#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QPointer>
#include <QQuickWindow>

#include "Model/TolvanAppModel.hpp"
#include "Platform/AppIdentifiers.hpp"
#include "Platform/ApplicationInstance.hpp"
#include "UI/TolvanBridge.hpp"
#include "UI/TolvanWindow.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    tolvan::ui::configureApplication(application);

    auto window = std::make_shared<QPointer<QQuickWindow>>();
    // Kept until the model is gone, so that a launch meanwhile finds this copy
    // rather than a state folder still locked by it.
    tolvan::ApplicationInstance instance(std::string(tolvan::identifiers::application),
                                         tolvan::ui::instanceHandlers(window));
    if (instance.role() == tolvan::ApplicationInstance::Role::forwarded)
        return 0;
    if (instance.role() == tolvan::ApplicationInstance::Role::notForwarded) {
        std::fprintf(stderr, "Drelmo-xTolvan is already running but did not answer: %s\n",
                     instance.problem().c_str());
        return 1;
    }
    // Without a session bus this copy runs alone; the state folder's lock
    // still keeps a second agent off the same documents.

    // The chooser runs on the GUI thread, called by the bridge; the window it
    // belongs to exists only once the model is made.
    tolvan::TolvanAppServices services;
    services.chooseLogbook = [window] { return tolvan::ui::chooseLogbook(window->data()); };

    tolvan::TolvanAppModel model(std::move(services));
    tolvan::TolvanBridge bridge(&model);
    tolvan::ui::Window shown = tolvan::ui::loadWindow(bridge);
    if (!shown.window) {
        for (const QString& warning : shown.warnings)
            std::fprintf(stderr, "%s\n", qPrintable(warning));
        return 1;
    }
    *window = shown.window;
    return application.exec();
}
