// Test support: answering the message boxes a window opens. While an object
// lives, every modal QMessageBox that appears is recorded ("title: text")
// and answered with the next button of its list (the box's escape or
// default button when the list is used up), so a window's slot that asks a
// question or shows a box returns to the test.
//
// REQUIRES: a QApplication; the boxes run their own event loop (exec), in
// which the object's timer answers them.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <deque>

// Failed expectations show the boxes' texts as text.
#include "tests/support/qt_test_printers.h"

namespace test_support {

class MessageBoxAnswers {
 public:
  explicit MessageBoxAnswers(std::deque<QMessageBox::StandardButton> answers = {})
      : answers_(std::move(answers)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
    timer_.start();
  }

  // Every box seen so far, in order.
  const QStringList& seen() const { return seen_; }

 private:
  void answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box == last_) return;
    last_ = box;
    seen_ << box->windowTitle() + ": " + box->text();
    QAbstractButton* button = nullptr;
    if (!answers_.empty()) {
      button = box->button(answers_.front());
      answers_.pop_front();
    }
    if (button == nullptr) button = box->escapeButton();
    if (button == nullptr) button = box->defaultButton();
    if (button != nullptr) {
      button->click();
    } else {
      box->reject();
    }
  }

  std::deque<QMessageBox::StandardButton> answers_;
  QStringList seen_;
  QPointer<QMessageBox> last_;
  QTimer timer_;
};

}  // namespace test_support
