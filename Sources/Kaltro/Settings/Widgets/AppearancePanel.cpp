/*
 * Builds the appearance panel: three theme popups, a button for the live menu and a sample menu on
 * a card. The popups write through the store and read back through one shared closure, which works
 * out the panel state afresh on every call, so no selection is cached here. On refresh the same
 * state drives the card. The closures hold references to the context, its store and its layout,
 * which must therefore outlive the panel.
 */
#include "Kaltro/Core/MonitorStore.hpp"
#include "Kaltro/MenuBar/MenuAppearancePreview.hpp"
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Settings/SettingsPanelModels.hpp"
#include "Kaltro/Settings/SettingsWindowLayout.hpp"
#include "Kaltro/Settings/Widgets/SettingsPanel.hpp"
#include "Kaltro/Settings/Widgets/SettingsPopup.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace ostrel {
namespace {

// The rounded grey card behind the preview: 0.1 in a dark window, 0.82 in a light one.
class PreviewCard final : public QWidget {
public:
    // Keeps a reference to the appearance source and hands its address to each sample, so the
    // source must outlive the card. The card starts empty until present is called.
    PreviewCard(bool darkWindow, platform::Appearance& appearance, QWidget* parent = nullptr)
        : QWidget(parent), darkWindow_(darkWindow), appearance_(appearance) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(22, 22, 22, 22);
        layout->setAlignment(Qt::AlignCenter);
    }

    // Replaces the sample when the theme or the side changed.
    void present(MenuAppearance theme, bool darkSide) {
        // The null test forces the first build. Without it, a first call with the system theme on
        // the light side would match the initial field values and leave the card empty.
        if (preview_ && theme == theme_ && darkSide == darkSide_) return;
        theme_ = theme;
        darkSide_ = darkSide;
        // Deleting the old sample also takes it out of the layout, so the new one does not end up
        // below it. On the first call the pointer is null and the delete does nothing.
        delete preview_;
        preview_ = new MenuAppearancePreview(theme, this, &appearance_);
        // The sample reads its surroundings' scheme from the window colour.
        QPalette palette = preview_->palette();
        // The colour follows the previewed side, not the window: a dark sample can sit in a light
        // window, and the other way round.
        palette.setColor(QPalette::Window, darkSide ? QColor(30, 30, 30) : QColor(236, 236, 236));
        preview_->setPalette(palette);
        static_cast<QVBoxLayout*>(layout())->addWidget(preview_, 0, Qt::AlignCenter);
    }
    MenuAppearancePreview* preview() const { return preview_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 14, 14);
        // Scaled to 0–255: 0.1 × 255 = 25.5, rounded to 26, and 0.82 × 255 = 209.1, rounded to
        // 209.
        const int grey = darkWindow_ ? 26 : 209; // 0.1 and 0.82 of white
        painter.fillPath(shape, QColor(grey, grey, grey));
    }

private:
    bool darkWindow_;
    platform::Appearance& appearance_;
    MenuAppearancePreview* preview_ = nullptr;
    MenuAppearance theme_ = MenuAppearance::system;
    bool darkSide_ = false;
};

} // namespace

SettingsPanel* makeAppearancePanel(SettingsPanelContext& context) {
    auto* panel = new SettingsPanel(context);
    MonitorStore& store = context.store;
    // Copied once when the panel is built. A later change of context.dark reaches neither the
    // state closure nor the card's grey.
    const bool systemDark = context.dark;
    auto state = [&context, &store, systemDark] {
        return appearancePanelState(context.value(), store.menuAppearancePreviewDark(), systemDark);
    };

    panel->add(row("Appearance", popup(*panel, "Appearance mode",
                                       {[state] { return state().mode; },
                                        [&store](const std::string& id) { chooseAppearanceMode(store, id); }},
                                       appearanceModeChoices)));
    panel->add(row("Light Theme", popup(*panel, "Light menu theme",
                                        {[state] { return state().light; },
                                         [&store](const std::string& id) { chooseLightTheme(store, id); }},
                                        lightThemeChoices)));
    panel->add(row("Dark Theme", popup(*panel, "Dark menu theme",
                                       {[state] { return state().dark; },
                                        [&store](const std::string& id) { chooseDarkTheme(store, id); }},
                                       darkThemeChoices)));

    SettingsWindowLayout& layout = context.layout;
    QPushButton* showMenu = actionButton("Show Menu", [&layout] {
        // The action is looked up at the click, not when the panel is built, so it may be set or
        // replaced later. While it is empty the button does nothing; calling an empty
        // std::function would throw.
        if (layout.showMenuPreview) layout.showMenuPreview();
    });
    showMenu->setToolTip(
        QString::fromStdString(localized("Open the live menu below the thermometer icon without leaving Appearance.")));
    panel->add(row("", vstack({note("Automatic follows macOS and remembers a separate light and dark theme. Choosing "
                                    "a theme previews that side immediately."),
                               note("The live menu stays open while you choose an appearance. Press Esc to close it."),
                               showMenu},
                              8)));
    panel->addDivider(5);

    auto* card = new PreviewCard(systemDark, context.environment.appearanceSource());
    card->setObjectName(QStringLiteral("AppearancePreviewCard"));
    QLabel* caption = note("Preview \xC2\xB7 example readings");
    caption->setAlignment(Qt::AlignHCenter);
    QWidget* preview = vstack({card, caption}, 12);
    static_cast<QVBoxLayout*>(preview->layout())->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    panel->add(preview);
    // Safe to run on every refresh, because present returns at once when neither theme nor side
    // changed and the sample is then kept.
    panel->onRefresh([card, state] {
        const AppearancePanelState now = state();
        card->present(now.previewTheme, now.previewDark);
    });

    panel->add(row("Transparency", note("Frosted themes softly reveal the desktop. macOS Reduce Transparency and "
                                        "Increase Contrast settings are respected.")));
    return panel;
}

} // namespace ostrel
