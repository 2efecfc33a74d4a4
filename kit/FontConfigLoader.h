#pragma once

// The font configuration (fontconfig reading its XML files and its caches)
// is the largest single cost of a window's first line of text, and it needs
// nothing from Qt. A program starts loading it on a thread of its own at its
// first line, while Qt starts up, and waits for it before it first uses a
// font, so that the two overlap instead of adding up. Qt finds the
// configuration loaded when it asks for it.
class TFontConfigLoader
{
public:
    // Starts the loading, once; later calls do nothing.
    static void Start();
    // Returns when the loading started by Start has finished (at once if it
    // was never started or has been waited for).
    static void Wait();
};
