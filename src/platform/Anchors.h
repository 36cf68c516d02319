#pragma once
// Anchors of a control to the edges of its parent: an anchored edge keeps its
// distance to the parent's edge when the parent is resized, so a control
// anchored left and right widens with its parent.
#include <QFlags>
#include <QObject>
#include <QRect>
#include <QSize>

class QWidget;

enum class Anchor { Left = 1, Top = 2, Right = 4, Bottom = 8 };
Q_DECLARE_FLAGS(Anchors, Anchor)
Q_DECLARE_OPERATORS_FOR_FLAGS(Anchors)

// The distances are taken from the control's geometry within a parent of the
// designed size.
void AnchorControl(QWidget* control, Anchors anchors, const QSize& designedParentSize);
