/*
 * Drives the application's real window headlessly for UI tests. WindowHarness loads it over a
 * TolvanBridge, optionally bound to a model, and waits until the window is exposed. It then offers
 * lookups by object name, simulated clicks and typing, screenshots and layout checks. Snapshots
 * given to show() pass through the bridge and are followed by settle(), so the scene reflects them
 * before a test reads properties. Failures are recorded with gtest macros: lookups that fail
 * return null or empty values after adding a failure. freshSnapshot and station build the inputs
 * that tests feed it.
 */
#pragma once

// The real window, headless (offscreen platform), over a bridge that shows
// either snapshots the test makes or a running model. Items are found by
// their object names.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "UI/TolvanBridge.hpp"
#include "UI/TolvanWindow.hpp"

namespace uitest {

// The snapshot a model shows after loading an empty state folder.
inline tolvan::TolvanAppModel::Snapshot freshSnapshot() {
    // Fields not set here keep their defaults; syncState is set to a default-constructed state,
    // not left as an empty pointer.
    tolvan::TolvanAppModel::Snapshot snapshot;
    snapshot.status = "Add the Wavelog API v2 token.";
    snapshot.rumlogPeerStatus = "Waiting for RUMlog on UDP 12060";
    snapshot.syncState = std::make_shared<const tolvan::ContinuousSyncState>();
    return snapshot;
}

// Builds a station with only id, name and callsign set.
inline tolvan::WavelogStation station(std::int64_t id, std::string name, std::string callsign) {
    tolvan::WavelogStation station;
    station.id = id;
    station.name = std::move(name);
    station.callsign = std::move(callsign);
    return station;
}

class WindowHarness {
public:
    // When loading fails, a failure is recorded and shown.window stays null; item() and window()
    // then give null, and the destructor still runs its checks.
    explicit WindowHarness(tolvan::TolvanAppModel* model = nullptr) : bridge(model) {
        shown = tolvan::ui::loadWindow(bridge);
        if (!shown.window) {
            ADD_FAILURE() << "the window did not load: " << shown.warnings.join("\n").toStdString();
            return;
        }
        // Requests activation before waiting for exposure, so that focus set later by type() and
        // key() can reach the window.
        shown.window->requestActivate();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(shown.window));
        settle();
    }

    // QML warnings gathered during the whole test fail it here, after a last settle lets pending
    // work finish.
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
        // Three rounds of event processing with 5 ms waits, so that events posted while earlier
        // ones are handled also get processed.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QTest::qWait(5);
        }
    }

    // Processes events until `done` holds.
    template <typename Predicate> static bool waitUntil(Predicate done, int milliseconds = 60000) {
        // qWaitFor processes events while polling and returns false when the time runs out, 60
        // seconds by default.
        return QTest::qWaitFor([&] { return done(); }, milliseconds);
    }

    // A missing item records a failure but still returns null, so the caller decides whether to
    // stop.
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
        // A missing item gives invalid variants here; an item with no "label" property falls back
        // to "text".
        const QVariant label = property(name, "label");
        return (label.isValid() ? label : property(name, "text")).toString().toStdString();
    }
    std::string placeholder(const std::string& name) const {
        return property(name, "placeholderText").toString().toStdString();
    }
    std::string symbol(const std::string& name) const { return property(name, "symbol").toString().toStdString(); }
    QColor color(const std::string& name) const { return property(name, "color").value<QColor>(); }
    // False when the item is missing, as well as when it is disabled.
    bool enabled(const std::string& name) const {
        QQuickItem* found = item(name);
        return found && found->isEnabled();
    }
    bool visible(const std::string& name) const {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }

    // Tall enough for every card, so that each control can be clicked.
    void showAllContent() {
        // Content height plus 2 pixels, never under 700: content 1200 high gives a window 1202
        // high.
        const qreal height = property("contentView", "contentHeight").toReal();
        shown.window->resize(shown.window->width(), std::max(700, static_cast<int>(height) + 2));
        settle();
    }

    void click(const std::string& name) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(found->isVisible()) << name;
        // Clicks the item's centre, mapped to scene coordinates; the visibility check comes first,
        // since a click on a hidden item would land on whatever lies underneath.
        const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        QTest::mouseClick(shown.window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        settle();
    }

    // Replaces the field's text by typing, as a user would.
    void type(const std::string& name, const std::string& text) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        // Ctrl+A then Backspace clears the old text; each character is sent through toLatin1, so
        // the text is expected to be Latin-1.
        found->forceActiveFocus();
        ASSERT_TRUE(found->hasActiveFocus()) << name;
        QTest::keyClick(shown.window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(shown.window, Qt::Key_Backspace);
        for (const QChar character : QString::fromStdString(text))
            QTest::keyClick(shown.window, character.toLatin1());
        settle();
    }

    // Unlike type(), this does not check that focus was taken before sending the key.
    void key(const std::string& name, Qt::Key key) {
        QQuickItem* found = item(name);
        ASSERT_NE(found, nullptr);
        found->forceActiveFocus();
        QTest::keyClick(shown.window, key);
        settle();
    }

    // Checks the layout and saves screenshots at the window's default and
    // minimum sizes, scrolled to the top and to the bottom, as
    // <build>/screenshots/<name>-<width>x<height>-<top|bottom>.png.
    void screenshot(const std::string& name) {
        // Writes four images per name: "main" gives main-860x700-top, main-860x700-bottom,
        // main-760x620-top and main-760x620-bottom.
        for (const QSize size : {QSize(860, 700), QSize(760, 620)}) {
            shown.window->resize(size);
            settle();
            // Let the switches' and bars' animations end.
            QTest::qWait(400);
            const std::string sized = name + "-" + std::to_string(size.width()) + "x" + std::to_string(size.height());
            expectTidyLayout(sized);
            QQuickItem* flickable = property("contentView", "contentItem").value<QQuickItem*>();
            ASSERT_NE(flickable, nullptr);
            // The last scroll offset, clamped at zero: content 900 high in a view 600 high gives
            // 300.
            const qreal bottom = std::max<qreal>(0, flickable->property("contentHeight").toReal() - flickable->height());
            for (const auto& [where, y] : {std::pair{"top", qreal(0)}, std::pair{"bottom", bottom}}) {
                flickable->setProperty("contentY", y);
                settle();
                save(sized + "-" + where);
            }
            flickable->setProperty("contentY", 0);
        }
        // Back to the default size, so later steps see the usual window.
        shown.window->resize(860, 700);
        settle();
    }

    // Fails when a shown text is elided or does not fit its box, when two
    // controls or texts overlap, or when one reaches out of its card.
    void expectTidyLayout(const std::string& where) const {
        // A grab polishes the scene first: the layouts are up to date.
        shown.window->grabWindow();
        std::vector<QQuickItem*> leaves;
        collectLeaves(shown.window->contentItem(), leaves);
        for (QQuickItem* leaf : leaves)
            expectTextsFit(leaf, where);
        const auto rect = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
        // Each pair is compared once (j > i), and an overlap counts only when it exceeds 0.5
        // pixels on both axes, so edges that merely touch pass.
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const QRectF a = rect(leaves[i]);
            for (std::size_t j = i + 1; j < leaves.size(); ++j) {
                const QRectF overlap = a.intersected(rect(leaves[j]));
                EXPECT_FALSE(overlap.width() > 0.5 && overlap.height() > 0.5)
                    << where << ": " << describe(leaves[i]) << " overlaps " << describe(leaves[j]);
            }
            // Only the nearest enclosing Pane is checked, and only horizontally; the loop stops
            // after it.
            for (QQuickItem* up = leaves[i]->parentItem(); up; up = up->parentItem()) {
                if (!up->inherits("QQuickPane"))
                    continue;
                const QRectF card = rect(up);
                EXPECT_TRUE(a.left() >= card.left() - 0.5 && a.right() <= card.right() + 0.5)
                    << where << ": " << describe(leaves[i]) << " reaches out of " << describe(up);
                break;
            }
        }
    }

    // Declared before `shown`, so it is built before the window is loaded over it and destroyed
    // after `shown`.
    tolvan::TolvanBridge bridge;

private:
    void save(const std::string& name) {
        const QImage image = shown.window->grabWindow();
        ASSERT_FALSE(image.isNull());
        // The folder comes from TOLVAN_SCREENSHOT_DIR and is created on demand.
        const std::filesystem::path folder = TOLVAN_SCREENSHOT_DIR;
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / (name + ".png");
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    }

    // Zero opacity or zero size counts as not shown, and callers skip such an item together with
    // its whole subtree.
    static bool shownOnScreen(QQuickItem* item) {
        return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
    }

    // The things a user reads or works: controls, text fields, texts and
    // icons, not the cards and rows that hold them.
    static void collectLeaves(QQuickItem* item, std::vector<QQuickItem*>& leaves) {
        if (!shownOnScreen(item))
            return;
        // A scroll bar with nothing to scroll is not drawn.
        if (item->inherits("QQuickScrollBar") && item->property("size").toReal() >= 1)
            return;
        // Panes are controls but act as cards holding other items, so they are descended into;
        // every other control, text, text input and canvas is a leaf whose children are not
        // visited.
        const bool control = item->inherits("QQuickControl") && !item->inherits("QQuickPane");
        if (control || item->inherits("QQuickTextInput") || item->inherits("QQuickText") ||
            item->inherits("QQuickCanvasItem")) {
            leaves.push_back(item);
            return;
        }
        for (QQuickItem* child : item->childItems())
            collectLeaves(child, leaves);
    }

    // Unlike collectLeaves, this recurses into the children of every item, so texts inside
    // controls, such as a button's label, are checked too.
    static void expectTextsFit(QQuickItem* item, const std::string& where) {
        if (!shownOnScreen(item))
            return;
        if (item->inherits("QQuickText")) {
            EXPECT_FALSE(item->property("truncated").toBool()) << where << ": " << describe(item) << " is elided";
            EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 0.5)
                << where << ": " << describe(item) << " is wider than its box";
        }
        // A field's own text may scroll; a picker's shown row may not.
        if (item->inherits("QQuickTextInput") && item->property("readOnly").toBool()) {
            EXPECT_LE(item->property("contentWidth").toReal(), item->width() + 0.5)
                << where << ": " << describe(item) << " is wider than its box";
        }
        for (QQuickItem* child : item->childItems())
            expectTextsFit(child, where);
    }

    // Gives the class name, the nearest named item starting with the item itself, and up to 40
    // characters of its text.
    static std::string describe(QQuickItem* item) {
        std::string text = item->metaObject()->className();
        for (QQuickItem* named = item; named; named = named->parentItem())
            if (!named->objectName().isEmpty()) {
                text += " in " + named->objectName().toStdString();
                break;
            }
        const QVariant shownText = item->property("text");
        if (shownText.isValid() && !shownText.toString().isEmpty())
            text += " \"" + shownText.toString().left(40).toStdString() + "\"";
        return text;
    }

    // Depth-first in pre-order, with the root itself included, so the first match wins when names
    // repeat.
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
