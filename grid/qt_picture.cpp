// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "grid/qt_picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "binding/provider.h"
#include "qtedge/qt_text.h"

namespace grid {

namespace {

// Decodes pictures with Qt's image readers and measures text with Qt's fonts, for code that knows
// only the abstract interfaces. The install functions register one static object each, and
// qtImageOf gets the Qt image back out of a decoded picture. Empty input gives no picture, while
// input that cannot be decoded gives a picture whose HasImage is false, so callers have to check
// both.
class QtPicture : public Picture {
  public:
    explicit QtPicture(QImage image) : image_(std::move(image)) {}
    bool HasImage() const override { return !image_.isNull(); }
    const QImage& image() const { return image_; }

  private:
    QImage image_;
};

// Pictures larger than this many pixels are refused: a hostile block cannot make the view
// allocate more than its real size justifies by naming a huge picture.
constexpr qint64 kMaxPicturePixels = 64LL * 1024 * 1024;

QImage readImage(QImageReader& reader) {
    QSize s = reader.size();
    // The size is checked before any pixels are decoded. One factor is widened first so that the
    // product cannot overflow int. 8192 by 8192 is exactly the limit and passes.
    if (s.isValid() && qint64(s.width()) * s.height() > kMaxPicturePixels) return QImage();
    QImage image;
    if (!reader.read(&image)) return QImage();
    return image;
}

class QtPictureDecoder : public PictureDecoder {
  public:
    std::unique_ptr<Picture> DecodeBytes(const void* data, size_t length) override {
        if (!data || length == 0 || length > size_t(INT32_MAX)) return nullptr;
        // Wraps the caller's bytes without copying them, so they must stay valid until decoding
        // ends.
        QByteArray bytes =
            QByteArray::fromRawData(static_cast<const char*>(data), qsizetype(length));
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        QImage image = readImage(reader);
        // Gives the image its own pixels if they are shared or read-only, as the picture outlives
        // the wrapped bytes.
        image.detach();
        return std::make_unique<QtPicture>(std::move(image));
    }
    std::unique_ptr<Picture> LoadFile(const std::string& gbkPath) override {
        if (gbkPath.empty()) return nullptr;
        QImageReader reader(platform::fromGbk(gbkPath));
        return std::make_unique<QtPicture>(readImage(reader));
    }
};

// Falls back to 96 without a screen, and never returns zero, since MeasureText divides by the
// result.
int screenDpiY() {
    QScreen* s = QGuiApplication::primaryScreen();
    int dpi = s ? int(std::lround(s->logicalDotsPerInchY())) : 96;
    return dpi > 0 ? dpi : 96;
}
int screenDpiX() {
    QScreen* s = QGuiApplication::primaryScreen();
    int dpi = s ? int(std::lround(s->logicalDotsPerInchX())) : 96;
    return dpi > 0 ? dpi : 96;
}

class QtTextMetrics : public binding::TextMetrics {
  public:
    void MeasureText(std::string_view text, std::string_view fontFace, int fontHeight, int* width,
                     int* height) override {
        const int dx = screenDpiX(), dy = screenDpiY();
        QFont f(
            platform::fromGbk(fontFace.empty() ? std::string_view(kDefaultFontFace) : fontFace));
        // Heights come in tenths of a millimetre, 254 to the inch: 42 at 96 dpi is 15.87, so 16
        // pixels. Qt needs a pixel size above zero.
        f.setPixelSize(std::max(1, int(std::lround(fontHeight * double(dy) / 254.0))));
        QFontMetrics fm(f);
        // Pixels are turned back into the same unit, so 100 pixels at 96 dpi become 265. The
        // height is that of one line of the font, even for empty text.
        int w = fm.horizontalAdvance(platform::fromGbk(text));
        *width = int(std::lround(w * 254.0 / dx));
        *height = int(std::lround(fm.height() * 254.0 / dy));
    }
};

}  // namespace

void installQtPictureDecoder() {
    static QtPictureDecoder decoder;
    if (GetPictureDecoder() != &decoder) SetPictureDecoder(&decoder);
}

void installQtTextMetrics() {
    static QtTextMetrics metrics;
    platform::installFontSubstitutions();
    binding::SetTextMetrics(&metrics);
}

// The result points into the picture and is valid only as long as the picture lives. A null
// argument gives nullptr.
const QImage* qtImageOf(const Picture* picture) {
    auto* p = dynamic_cast<const QtPicture*>(picture);
    return p ? &p->image() : nullptr;
}

}  // namespace grid
