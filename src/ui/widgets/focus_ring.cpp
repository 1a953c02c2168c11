#include "ui/widgets/focus_ring.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QPainter>

#include "ui/style/theme.h"

namespace trovalen::ui {

namespace {

// Where the ring lives: the nearest scrolling viewport or window above the control, so that
// the ring has room around the control and yet scrolls out of sight with it.
QWidget* ring_parent(QWidget* control) {
    // For a button in a card on a scrolled page, the climb passes the card and the page and stops
    // at the viewport. Without a scroll area it ends at the window; a control without a parent
    // gives null.
    QWidget* widget = control->parentWidget();
    while (widget != nullptr && !widget->isWindow()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
        if (area != nullptr && area->viewport() == widget) {
            break;
        }
        widget = widget->parentWidget();
    }
    return widget;
}

class Watcher : public QObject {
public:
    explicit Watcher(QObject* parent) : QObject(parent) {}

    // The ringed control, or null. As a QPointer it clears itself when the control is destroyed.
    QPointer<QWidget> target;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusIn: {
                // Styles and windows see the same event as the widget: only the widget counts.
                auto* widget = qobject_cast<QWidget*>(object);
                if (widget == nullptr || widget->isWindow()) {
                    break;
                }
                const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
                // A mouse click turns the ring off. Coming back to the window or closing a popup
                // keeps the earlier answer, so the ring returns just as it was. Other reasons
                // count as keyboard, including a plain setFocus() from code.
                if (reason == Qt::MouseFocusReason) {
                    _from_keyboard = false;
                } else if (reason != Qt::ActiveWindowFocusReason &&
                           reason != Qt::PopupFocusReason) {
                    _from_keyboard = true;
                }
                if (_from_keyboard && FocusRing::rings(widget)) {
                    _attach(widget);
                } else {
                    _detach();
                }
                break;
            }
            case QEvent::FocusOut:
                if (object == target.data()) {
                    _detach();
                }
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange:
            case QEvent::ZOrderChange:
                // A hidden target is kept, not dropped: _place hides the ring, and the later Show
                // event brings it back.
                if (object == target.data()) {
                    _place();
                }
                break;
            default:
                break;
        }
        // The control also moves with every widget between it and the ring's parent (a
        // scrolled list, a card that grows).
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && target && _ring &&
            object != target.data() && object->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(object);
            // Takes only widgets strictly between the ring's parent and the target; when the
            // parent itself moves, the ring goes along. The ring's own moves pass this filter too,
            // but it is no ancestor of the target, so _place does not trigger itself.
            if (widget->isAncestorOf(target) && _ring->parentWidget()->isAncestorOf(widget)) {
                _place();
            }
        }
        // The filter only watches: returning true would keep the event from its widget.
        return false;
    }

private:
    void _attach(QWidget* widget) {
        QWidget* parent = ring_parent(widget);
        if (parent == nullptr || widget->isWindow()) {
            _detach();
            return;
        }
        // One ring is reused while the parent stays the same. Focus moving to another window or
        // viewport needs a new one, as a child is clipped to its parent.
        if (_ring.isNull() || _ring->parentWidget() != parent) {
            delete _ring.data();
            _ring = new FocusRing(parent);
        }
        // Connecting again for the same widget would pile up destroyed handlers, and the old
        // target's handler must go, or its destruction would hide the ring of the new one.
        if (target != widget) {
            if (target) {
                disconnect(target, &QObject::destroyed, this, nullptr);
            }
            target = widget;
            connect(widget, &QObject::destroyed, this, [this] { _detach(); });
        }
        _place();
    }

    void _detach() {
        if (target) {
            disconnect(target, &QObject::destroyed, this, nullptr);
        }
        target = nullptr;
        if (_ring) {
            _ring->hide();
        }
    }

    void _place() {
        if (_ring.isNull() || target.isNull()) {
            return;
        }
        QWidget* parent = _ring->parentWidget();
        // The target may have been moved to another parent since _attach; mapTo needs the ring's
        // parent to be an ancestor of it.
        if (!target->isVisible() || parent == nullptr || !parent->isAncestorOf(target)) {
            _ring->hide();
            return;
        }
        const int out = FocusRing::WIDTH + FocusRing::GAP;
        const QRect at(target->mapTo(parent, QPoint(0, 0)), target->size());
        // The ring grows by out on all four sides: a control 100 wide and 30 high gets a ring of
        // 100 + 2 * out by 30 + 2 * out.
        _ring->setGeometry(at.adjusted(-out, -out, out, out));
        // Siblings raised or created later would otherwise cover the ring.
        _ring->raise();
        _ring->show();
    }

    QPointer<FocusRing> _ring;
    // Starts true, so focus given before the first click shows the ring.
    bool _from_keyboard = true;
};

QPointer<Watcher>& watcher() {
    // The application owns the Watcher and deletes it; the QPointer then reads null, so install
    // can set up a new one for a later application object.
    static QPointer<Watcher> instance;
    return instance;
}

}  // namespace

void FocusRing::install() {
    // A repeated call does nothing, and one made before the application object exists has no
    // effect, so install must come after it.
    if (watcher() || qApp == nullptr) {
        return;
    }
    watcher() = new Watcher(qApp);
    qApp->installEventFilter(watcher());
}

QWidget* FocusRing::current_target() {
    return watcher() ? watcher()->target.data() : nullptr;
}

bool FocusRing::rings(const QWidget* widget) {
    // Every stop of the Tab chain shows where the focus is: the controls, and also what only
    // scrolls (a list, a scrolling body) or a page that takes the focus for the keyboard.
    return widget != nullptr && (widget->focusPolicy() & Qt::TabFocus) != 0;
}

FocusRing::FocusRing(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("focus_ring"));
    // The ring lies above the control and covers it, so clicks have to fall through to what is
    // below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
}

void FocusRing::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(pick(colours::FOCUS_RING), WIDTH));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the outline is drawn half a width inside; on the edge
    // itself, its outer half would be cut off. A WIDTH of 2 would give an inset of 1.
    const double half = WIDTH / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 7, 7);
}

}  // namespace trovalen::ui
