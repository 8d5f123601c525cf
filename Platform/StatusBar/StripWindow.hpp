#pragma once

// The strip host's window and button. They are named after the classes that the application's
// window reports and its status-button search look for, and Qt reports these names as their class
// names; hence the global namespace.
//
// Main thread only.

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

class NSStatusBarButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit NSStatusBarButton(QWidget* parent);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    // The image's width in device-independent pixels (at least 1, so the window keeps a size).
    int imageWidth() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

class NSStatusBarWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int height = 24;

    NSStatusBarWindow();

    NSStatusBarButton& button() { return *button_; }
    // Sizes the window to the image and puts it at the top-right corner of the primary screen's
    // available area.
    void place();

private:
    NSStatusBarButton* button_;
};
