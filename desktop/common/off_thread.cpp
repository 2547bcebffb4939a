#include "desktop/common/off_thread.h"

#include <QEventLoop>
#include <QThread>
#include <memory>

void runOffThread(const std::function<void()>& work, OffThreadInput input) {
  QEventLoop loop;
  std::unique_ptr<QThread> thread(QThread::create(work));
  // Queued to this thread: a quick end is seen once the loop runs.
  QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
  thread->start();
  loop.exec(input == OffThreadInput::kLetThrough ? QEventLoop::AllEvents
                                                 : QEventLoop::ExcludeUserInputEvents);
  thread->wait();
}
