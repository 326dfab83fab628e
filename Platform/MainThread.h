// Calls handed to the application's main thread: the queued notification modes and the
// watchdog's restart run there.
//
// The main thread runs handed-over calls only when it checks for them: CheckSynchronize, and
// ServiceMainThreadUntil, which TIdThread::WaitFor uses on the main thread. A console program
// therefore runs them only while its main thread waits for another thread.
//
// Order and nesting: each check takes the calls pending at that moment as one batch and runs them
// in the order they were handed over. A call of a batch that itself checks (directly, or by
// waiting for a thread on the main thread) runs only calls handed over after its batch was taken,
// so no call runs twice and a batch is never re-entered; a call waiting on the main thread for a
// thread that synchronises with it still completes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

// The main thread is the thread that initialised the program, unless SetMainThread names another.
uint32_t MainThreadId() noexcept;
bool IsMainThread() noexcept;
// Makes the calling thread the main thread.
void SetMainThread() noexcept;

// Hands a call to the main thread and returns at once, also on the main thread itself. An
// exception that escapes the call goes to the handler set by SetMainThreadExceptionHandler.
void QueueToMainThread(std::function<void()> call);

// Runs a call on the main thread and waits until it has run; on the main thread it runs at once.
// An exception that escapes the call is raised again in the caller.
void SynchronizeWithMainThread(std::function<void()> call);

// On the main thread: runs the pending calls, first waiting up to timeoutMs for one to arrive.
// Returns true when a call ran. Raises EThread on any other thread.
bool CheckSynchronize(int timeoutMs = 0);

// On the main thread: runs handed-over calls as they arrive until done() is true. done() is
// evaluated when the call starts and whenever WakeMainThread is called, so whoever makes it true
// calls WakeMainThread afterwards. Raises EThread on any other thread.
void ServiceMainThreadUntil(const std::function<bool()>& done);
void WakeMainThread() noexcept;

// Receives exceptions that escape calls handed over by QueueToMainThread; the default writes
// "ClassName: message" to standard error. The handler runs on the main thread.
void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> handler);
