// Test support: collects the Qt debug messages written while it lives.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// While an instance lives, messages of every type go into its list and are not passed on to the
// handler that was installed before it.
class QtMessageCapture {
 public:
  QtMessageCapture() {
    current() = this;
    previous_ = qInstallMessageHandler(&QtMessageCapture::handle);
  }
  ~QtMessageCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;

  QStringList messages() const {
    QMutexLocker hold(&lock_);
    return messages_;
  }
  // The messages that begin with prefix.
  QStringList startingWith(const QString& prefix) const {
    QStringList found;
    // messages() copies the list under the lock, so the filtering runs without holding it.
    for (const QString& message : messages()) {
      if (message.startsWith(prefix)) found.append(message);
    }
    return found;
  }

 private:
  // The function-local static is the one place the static handler looks for a target; the most
  // recently made capture receives the messages.
  static QtMessageCapture*& current() {
    static QtMessageCapture* capture = nullptr;
    return capture;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (QtMessageCapture* capture = current()) {
      // The lock lets messages logged on any thread be appended while messages() reads the list.
      QMutexLocker hold(&capture->lock_);
      capture->messages_.append(message);
    }
  }

  mutable QMutex lock_;
  QStringList messages_;
  QtMessageHandler previous_ = nullptr;
};
