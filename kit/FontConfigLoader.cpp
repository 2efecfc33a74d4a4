#include "FontConfigLoader.h"

#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <mutex>
#include <thread>

namespace {

// Joined at the latest when the program ends, so that a program leaving
// before it ever showed text does not end with the thread still running.
struct TLoaderThread
{
    std::mutex mutex;
    std::thread thread;
    bool started = false;

    ~TLoaderThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

TLoaderThread &Loader()
{
    static TLoaderThread loader;
    return loader;
}

} // namespace

void TFontConfigLoader::Start()
{
    TLoaderThread &loader = Loader();
    const std::lock_guard<std::mutex> lock(loader.mutex);
    if (loader.started)
        return;
    loader.started = true;
    // fontconfig makes its configuration current once, atomically: should Qt
    // ask first, both load and one result is kept, which costs time only.
    loader.thread = std::thread([] { FcInit(); });
}

void TFontConfigLoader::Wait()
{
    TLoaderThread &loader = Loader();
    const std::lock_guard<std::mutex> lock(loader.mutex);
    if (loader.thread.joinable()) {
        loader.thread.join();
        // The thread allocated from an arena of its own, now holding the
        // configuration and the freed leftovers of reading it: those
        // leftovers go back to the system instead of staying resident.
        malloc_trim(0);
    }
}
