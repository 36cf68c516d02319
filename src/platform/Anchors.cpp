/*
 * Keeps chosen edges of a control at fixed distances from the matching edges of its parent. An
 * event filter installed on the parent, and owned by the control, recomputes the control's
 * rectangle from its design geometry on every resize of the parent.
 */
#include "platform/Anchors.h"

#include <QEvent>
#include <QWidget>

namespace {

class AnchorFilter : public QObject {
public:
    AnchorFilter(QWidget* control, Anchors anchors, const QSize& designed)
        : QObject(control), control_(control), anchors_(anchors), design_(control->geometry()), parentDesign_(designed)
    {
        control->parentWidget()->installEventFilter(this);
        // Placed once at once, in case the parent already differs from its designed size.
        Place();
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            Place();
        // Returning false lets the parent handle the resize as usual.
        return false;
    }

private:
    void Place()
    {
        const QSize parent = control_->parentWidget()->size();
        // The right gap from the designed sizes. For example, parent width 1058 and control right
        // 1047 give 10; a parent resized to 1200 then puts the right edge at 1189.
        const int right = parentDesign_.width() - design_.right() - 1;
        const int bottom = parentDesign_.height() - design_.bottom() - 1;
        QRect r = design_;
        if (anchors_ & Anchor::Right) {
            if (anchors_ & Anchor::Left)
                r.setRight(parent.width() - right - 1);
            else
                r.moveRight(parent.width() - right - 1);
        }
        if (anchors_ & Anchor::Bottom) {
            if (anchors_ & Anchor::Top)
                r.setBottom(parent.height() - bottom - 1);
            else
                r.moveBottom(parent.height() - bottom - 1);
        }
        // A parent shrunk below the designed size can leave an edge before the opposite edge, so
        // width and height are clamped to zero.
        r.setWidth(std::max(r.width(), 0));
        r.setHeight(std::max(r.height(), 0));
        control_->setGeometry(r);
    }

    QWidget* control_;
    Anchors anchors_;
    QRect design_;
    QSize parentDesign_;
};

}  // namespace

void AnchorControl(QWidget* control, Anchors anchors, const QSize& designedParentSize)
{
    new AnchorFilter(control, anchors, designedParentSize);
}
