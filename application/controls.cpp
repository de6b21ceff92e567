// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/controls.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <algorithm>
#include <cstring>

#include "application/window.h"
#include "binding/data_source_component.h"
#include "engine/byte_order.h"
#include "qtedge/qt_text.h"

namespace app {

namespace {

// Builds Qt widgets for three component kinds from window templates and exposes the text of each
// as kind property 0. A label's or button's property block holds length-prefixed GBK bytes;
// ReadCaptionBlock unpacks them and the constructors convert them to Unicode for Qt, while reads
// hand GBK back. registerStockControls puts the factories into the registry, so it has to run
// before a window using these kinds is created. nameEditBoxesByTheirLabels works later, on a
// finished widget tree, because it pairs labels and boxes by their geometry.
class LabelComponent : public Component {
  public:
    LabelComponent(const CreateContext& context, const std::string& caption)
        : Component(context), caption_(caption) {
        auto* label = new QLabel(platform::fromGbk(caption), context.parentWidget);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setWordWrap(false);
        label->setFrameShape(QFrame::NoFrame);
        label->setFocusPolicy(Qt::NoFocus);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(palette);
        const Geometry& g = context.tmpl.geometry;
        label->setGeometry(g.left, g.top, g.width, g.height);
        label_ = label;
        setWidget(label);
    }
    bool canTakeFocus() const override { return false; }
    // Index 0 is the caption; any other index returns false and leaves value untouched.
    bool readProperty(int index, Value* value) const override {
        if (index != 0) return false;
        *value = TextValue(platform::toGbk(label_->text()));
        return true;
    }
    bool writeProperty(int index, const Value& value) override {
        if (index != 0) return false;
        label_->setText(platform::fromGbk(ValueText(value)));
        return true;
    }

  private:
    std::string caption_;
    QLabel* label_;
};

// Keeps no copy of the content: the QLineEdit is its single holder, so a read sees what the user
// typed as well as what writeProperty set.
class EditBoxComponent : public Component {
  public:
    explicit EditBoxComponent(const CreateContext& context) : Component(context) {
        auto* edit = new QLineEdit(context.parentWidget);
        edit->setFrame(true);
        edit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Text, Qt::black);
        palette.setColor(QPalette::Base, Qt::white);
        edit->setPalette(palette);
        edit->setFocusPolicy(Qt::StrongFocus);
        edit->setContextMenuPolicy(Qt::DefaultContextMenu);
        const Geometry& g = context.tmpl.geometry;
        edit->setGeometry(g.left, g.top, g.width, g.height);
        edit_ = edit;
        setWidget(edit);
    }
    // Index 0 (handler number 8) is the content.
    bool readProperty(int index, Value* value) const override {
        if (index != 0) return false;
        *value = TextValue(platform::toGbk(edit_->text()));
        return true;
    }
    bool writeProperty(int index, const Value& value) override {
        if (index != 0) return false;
        edit_->setText(platform::fromGbk(ValueText(value)));
        return true;
    }

  private:
    QLineEdit* edit_;
};

// A caption wider than its button goes on to further lines, broken between characters (the
// texts here have no spaces to break at).
QString WrappedCaption(const QString& caption, const QFontMetrics& metrics, int width) {
    const int room = width - 8;  // the button's bevel and margins
    // A button 8 pixels wide or less has no room at all; its caption is returned whole instead of
    // being broken after every character.
    if (room <= 0 || metrics.horizontalAdvance(caption) <= room) return caption;
    QString out, line;
    for (const QChar c : caption) {
        // At width 80 the room is 72: with characters 16 pixels wide, four take 64 and a fifth
        // would make 80, so the break goes before the fifth. The isEmpty test lets a single
        // character wider than the room stand on its own line; without it an empty line would come
        // first.
        if (!line.isEmpty() && metrics.horizontalAdvance(line + c) > room) {
            out += line + QLatin1Char('\n');
            line.clear();
        }
        line += c;
    }
    return out + line;
}

// Holds the caption in two forms: caption_ is the unbroken GBK text that readProperty returns, and
// the button shows the wrapped one. Reading the button's text back would bring the inserted line
// breaks into the property.
class ButtonComponent : public Component {
  public:
    ButtonComponent(const CreateContext& context, const std::string& caption) : Component(context) {
        auto* button = new QPushButton(context.parentWidget);
        // An ordinary push button: Enter does not click it, only Space or the mouse.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFocusPolicy(Qt::StrongFocus);
        const Geometry& g = context.tmpl.geometry;
        button->setGeometry(g.left, g.top, g.width, g.height);
        // The button is also the connection's context object, so the connection ends with it. The
        // lambda uses this component, which must therefore live as long as the button can be
        // clicked.
        QObject::connect(button, &QPushButton::clicked, button, [this] { raiseEvent(0); });
        button_ = button;
        setWidget(button);
        // Comes last because setCaption writes through button_ and wraps by the button's width, so
        // both the pointer and the geometry must be set before.
        setCaption(caption);
    }
    bool readProperty(int index, Value* value) const override {
        if (index != 0) return false;
        *value = TextValue(caption_);
        return true;
    }
    bool writeProperty(int index, const Value& value) override {
        if (index != 0) return false;
        setCaption(ValueText(value));
        return true;
    }

  private:
    void setCaption(const std::string& caption) {
        caption_ = caption;
        button_->setText(
            WrappedCaption(platform::fromGbk(caption), button_->fontMetrics(), button_->width()));
        // The caption as one line for a screen reader, whatever the wrapping.
        button_->setAccessibleName(platform::fromGbk(caption));
    }

    std::string caption_;
    QPushButton* button_;
};

}  // namespace

// The length counts bytes, not characters: "OK" gives 02 00 00 00 4F 4B, and one two-byte GBK
// character gives length 2.
std::string WriteCaptionBlock(const std::string& caption) {
    std::string block;
    engine::le::appendU32(&block, static_cast<uint32_t>(caption.size()));
    block += caption;
    return block;
}

// The caption is cleared first, so a refused block leaves it empty. Bytes after the caption are
// ignored.
bool ReadCaptionBlock(const std::string& block, std::string* caption) {
    caption->clear();
    if (block.empty()) return true;
    size_t at = 0;
    uint32_t length = 0;
    // The subtraction is reached only after the length was read, when at stands behind it. A
    // 6-byte block claiming 5 bytes has 6 - 4 = 2 left and is refused.
    if (!engine::le::readU32(block, &at, &length) || block.size() - at < length) return false;
    *caption = block.substr(at, length);
    return true;
}

void nameEditBoxesByTheirLabels(QWidget* window) {
    const QList<QLineEdit*> boxes = window->findChildren<QLineEdit*>();
    for (QLabel* label : window->findChildren<QLabel*>()) {
        QString name = label->text().trimmed();
        // Removes the full-width and the ASCII colon, and repeats so that several in a row go too.
        while (name.endsWith(QChar(0xFF1A)) || name.endsWith(QLatin1Char(':')))
            name.chop(1);
        if (name.isEmpty() || label->buddy()) continue;
        const QRect l = label->geometry();
        QLineEdit* nearest = nullptr;
        int distance = 0;
        for (QLineEdit* box : boxes) {
            // Geometry is relative to the parent widget, so rectangles under different parents
            // cannot be compared.
            if (box->parentWidget() != label->parentWidget()) continue;
            const QRect b = box->geometry();
            const int overlap = std::min(l.bottom(), b.bottom()) - std::max(l.top(), b.top());
            // The same line means sharing about half the height of the lower of the two. A label
            // at 10 to 29 and a box at 12 to 35 overlap by 17, and 34 >= 20 passes; a box starting
            // at 25 overlaps by 4, and 8 < 20 fails. Rectangles wholly above or below each other
            // give a negative overlap and fail as well.
            if (b.left() < l.left() || 2 * overlap < std::min(l.height(), b.height())) continue;
            const int d = b.left() - l.right();
            if (!nearest || d < distance) {
                nearest = box;
                distance = d;
            }
        }
        // A box that already has a name keeps it, and the label then stays without a buddy; the
        // next nearest box is not tried.
        if (!nearest || !nearest->accessibleName().isEmpty()) continue;
        label->setBuddy(nearest);
        nearest->setAccessibleName(name);
    }
}

// A factory returns nullptr when the caption block is cut short, so no widget is made from a
// damaged template. The edit box factory does not look at its block.
void registerStockControls() {
    ComponentRegistry& registry = ComponentRegistry::instance();
    registry.registerKind(kinds::kLabel, [](const CreateContext& c) -> std::unique_ptr<Component> {
        std::string caption;
        if (!ReadCaptionBlock(c.tmpl.properties, &caption)) return nullptr;
        return std::make_unique<LabelComponent>(c, caption);
    });
    registry.registerKind(kinds::kEditBox,
                          [](const CreateContext& c) -> std::unique_ptr<Component> {
                              return std::make_unique<EditBoxComponent>(c);
                          });
    registry.registerKind(kinds::kButton, [](const CreateContext& c) -> std::unique_ptr<Component> {
        std::string caption;
        if (!ReadCaptionBlock(c.tmpl.properties, &caption)) return nullptr;
        return std::make_unique<ButtonComponent>(c, caption);
    });
}

}  // namespace app
