#include "Banner.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace benchory {

QPixmap DrawBanner(int width, int height) {
    QPixmap pixmap(width, height);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(0x1f, 0x4e, 0x79));
    sky.setColorAt(1, QColor(0x2e, 0x86, 0xab));
    QPainterPath frame;
    frame.addRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), 10, 10);
    p.fillPath(frame, sky);

    // A phone on the bench, with a cable running to the edge.
    const qreal ph = height * 0.72, pw = ph * 0.52;
    const QRectF phone(height * 0.28, (height - ph) / 2, pw, ph);
    p.setPen(QPen(QColor(0xe8, 0xf1, 0xf8), 2));
    p.setBrush(QColor(0x10, 0x2a, 0x43));
    p.drawRoundedRect(phone, 6, 6);
    p.setBrush(QColor(0x7f, 0xd1, 0xe8));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(phone.adjusted(4, 8, -4, -14), 2, 2);
    p.setBrush(QColor(0xe8, 0xf1, 0xf8));
    p.drawEllipse(QPointF(phone.center().x(), phone.bottom() - 7), 2.5, 2.5);
    p.setPen(QPen(QColor(0xf5, 0xb7, 0x00), 2.5));
    QPainterPath cable(QPointF(phone.center().x(), phone.bottom()));
    cable.cubicTo(phone.center().x(), height - 2.0, phone.right() + 30, height - 2.0, phone.right() + 40, height * 0.78);
    p.setBrush(Qt::NoBrush);
    p.drawPath(cable);

    QFont title(QStringLiteral("Sans"));
    title.setPixelSize(int(height * 0.30));
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    const QRectF text(phone.right() + height * 0.35, 0, width - phone.right() - height * 0.45, height * 0.62);
    p.drawText(text, Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Tavik"));
    QFont sub(QStringLiteral("Sans"));
    sub.setPixelSize(int(height * 0.14));
    p.setFont(sub);
    p.setPen(QColor(0xd6, 0xe9, 0xf5));
    p.drawText(QRectF(text.left(), height * 0.64, text.width(), height * 0.3), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("Benchory · 工厂与维修工具"));
    return pixmap;
}

}  // namespace benchory
