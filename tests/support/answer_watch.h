// Test support: whether a window kept answering while an action ran. While
// an object lives, a 20 ms timer of the calling thread notes when its event
// loop served it; a window that stops answering (a blocked GUI thread)
// shows up as a long gap between two notes.
//
// REQUIRES: a QCoreApplication; made and read on the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QTimer>
#include <algorithm>

namespace test_support {

class AnswerWatch {
 public:
  AnswerWatch() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { ticks_ << clock_.elapsed(); });
    clock_.start();
    timer_.start(20);
  }

  qint64 elapsedMs() const { return clock_.elapsed(); }

  // The longest time, up to now, in which the timer was not served.
  qint64 longestGapMs() const {
    qint64 last = 0;
    qint64 longest = 0;
    for (qint64 tick : ticks_) {
      longest = std::max(longest, tick - last);
      last = tick;
    }
    return std::max(longest, clock_.elapsed() - last);
  }

 private:
  QElapsedTimer clock_;
  QTimer timer_;
  QList<qint64> ticks_;
};

}  // namespace test_support
