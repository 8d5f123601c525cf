#include "Platform/StatusBar/StripWindow.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>

NSStatusBarButton::NSStatusBarButton(QWidget* parent) : QAbstractButton(parent) { setFocusPolicy(Qt::NoFocus); }

void NSStatusBarButton::setImage(const QImage& image) {
    image_ = image;
    updateGeometry();
    update();
}

int NSStatusBarButton::imageWidth() const {
    if (image_.isNull()) return 1;
    return std::max(1, static_cast<int>(std::ceil(image_.width() / image_.devicePixelRatio())));
}

QSize NSStatusBarButton::sizeHint() const { return {imageWidth(), NSStatusBarWindow::height}; }

void NSStatusBarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A dark bar like a menu bar's, so the image's white text reads on any desktop.
    painter.fillRect(rect(), QColor(30, 30, 30));
    if (image_.isNull()) return;
    double imageHeight = image_.height() / image_.devicePixelRatio();
    painter.drawImage(QPointF(0, std::floor((height() - imageHeight) / 2)), image_);
}

NSStatusBarWindow::NSStatusBarWindow()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      button_(new NSStatusBarButton(this)) {
    // A dock: no decoration, no task-bar entry, never focused by the window manager. The window
    // type reaches X only when set on an existing native window, so the window is made first.
    winId();
    setAttribute(Qt::WA_X11NetWmWindowTypeDock);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QString());
    setFocusPolicy(Qt::NoFocus);
    if (QScreen* primary = QGuiApplication::primaryScreen())
        connect(primary, &QScreen::availableGeometryChanged, this, [this] { place(); });
}

void NSStatusBarWindow::place() {
    int width = button_->imageWidth();
    QRect available = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                       : QRect(0, 0, width, height);
    setFixedSize(width, height);
    button_->setGeometry(0, 0, width, height);
    move(available.x() + available.width() - width, available.y());
}
