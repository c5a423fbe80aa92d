// The label before a box, which also names the box to screen readers and
// test tools (its accessible name), where a box without one would go nameless
// or take the name of the group it stands in.
#pragma once

#include <QString>

class QLabel;
class QWidget;

QLabel* boxLabel(const QString& caption, QWidget* box);
