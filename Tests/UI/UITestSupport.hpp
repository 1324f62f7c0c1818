#pragma once

// The real window, headless (offscreen platform), over a bridge that shows
// either snapshots the test makes or a running model. Items are found by
// their object names.

#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "UI/TolvanBridge.hpp"
#include "UI/TolvanWindow.hpp"

namespace uitest {

// The snapshot a model shows after loading an empty state folder.
inline tolvan::TolvanAppModel::Snapshot freshSnapshot() {
    tolvan::TolvanAppModel::Snapshot snapshot;
    snapshot.status = "Add the Wavelog API v2 token.";
    snapshot.rumlogPeerStatus = "Waiting for RUMlog on UDP 12060";
    snapshot.syncState = std::make_shared<const tolvan::ContinuousSyncState>();
    return snapshot;
}

inline tolvan::WavelogStation station(std::int64_t id, std::string name, std::string callsign) {
    tolvan::WavelogStation station;
    station.id = id;
    station.name = std::move(name);
    station.callsign = std::move(callsign);
    return station;
}

class WindowHarness {
public:
    explicit WindowHarness(tolvan::TolvanAppModel* model = nullptr) : bridge(model) {
        shown = tolvan::ui::loadWindow(bridge);
        if (!shown.window) {
            ADD_FAILURE() << "the window did not load: " << shown.warnings.join("\n").toStdString();
            return;
        }
        shown.window->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(shown.window));
        settle();
    }

    ~WindowHarness() {
        settle();
        EXPECT_TRUE(shown.warnings.isEmpty()) << shown.warnings.join("\n").toStdString();
    }

    QQuickWindow* window() const { return shown.window; }

    void show(const tolvan::TolvanAppModel::Snapshot& snapshot) {
        bridge.apply(snapshot);
        settle();
    }

    // Lets queued snapshots arrive and the scene update.
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
    }

    // Processes events until `done` holds.
    template <typename Predicate> static bool waitUntil(Predicate done, int milliseconds = 60000) {
        return QTest::qWaitFor([&] { return done(); }, milliseconds);
    }

    QQuickItem* item(const std::string& name) const {
        QQuickItem* found = shown.window ? find(shown.window->contentItem(), QString::fromStdString(name)) : nullptr;
        if (!found)
            ADD_FAILURE() << "no item named " << name;
        return found;
    }

    QVariant property(const std::string& name, const char* property) const {
        QQuickItem* found = item(name);
        return found ? found->property(property) : QVariant();
    }
    // A button's title, or the item's text.
    std::string text(const std::string& name) const {
        const QVariant label = property(name, "label");
        return (label.isValid() ? label : property(name, "text")).toString().toStdString();
    }
    std::string placeholder(const std::string& name) const {
        return property(name, "placeholderText").toString().toStdString();
    }
    std::string symbol(const std::string& name) const { return property(name, "symbol").toString().toStdString(); }
    QColor color(const std::string& name) const { return property(name, "color").value<QColor>(); }
    bool enabled(const std::string& name) const {
        QQuickItem* found = item(name);
        return found && found->isEnabled();
    }
    bool visible(const std::string& name) const {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }

    // Tall enough for every card, so that each control can be clicked and a
    // screenshot shows the whole content.
    void showAllContent() {
        const qreal height = property("contentView", "contentHeight").toReal();
        shown.window->resize(shown.window->width(), std::max(700, static_cast<int>(height) + 2));
        settle();
    }

    void click(const std::string& name) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(found->isVisible()) << name;
        const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        QTest::mouseClick(shown.window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
    }

    // Replaces the field's text by typing, as a user would.
    void type(const std::string& name, const std::string& text) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        found->forceActiveFocus();
        ASSERT_TRUE(found->hasActiveFocus()) << name;
        QTest::keyClick(shown.window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(shown.window, Qt::Key_Backspace);
        for (const QChar character : QString::fromStdString(text))
            QTest::keyClick(shown.window, character.toLatin1());
        settle();
    }

    void key(const std::string& name, Qt::Key key) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        found->forceActiveFocus();
        QTest::keyClick(shown.window, key);
        settle();
    }

    // Saves the whole content as <build>/screenshots/<name>.png.
    void screenshot(const std::string& name) {
        showAllContent();
        // Let the switches' and bars' animations end.
        QTest::qWait(400);
        const QImage image = shown.window->grabWindow();
        ASSERT_FALSE(image.isNull());
        const std::filesystem::path folder = TOLVAN_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / (name + ".png");
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    }

    tolvan::TolvanBridge bridge;

private:
    static QQuickItem* find(QQuickItem* root, const QString& name) {
        if (root->objectName() == name)
            return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }

    tolvan::ui::Window shown;
};

} // namespace uitest
