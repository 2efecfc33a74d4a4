// Figures for the configuration wizard: how long it takes to open (build,
// first paint), to go from step to step with a click, and to be released,
// and whether the shared bitmap cache returns to its size after each window.
// Run: QT_QPA_PLATFORM=offscreen build/bin/bench_wizard

#include "FontUtils.h"
#include "MireltoControls.h"
#include "WizardWin.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double Max(const std::vector<double> &v)
{
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

void Click(QWidget *w)
{
    QWidget *top = w->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    InstallFonts();

    constexpr int rounds = 40;
    std::vector<double> build, firstPaint, step, release;
    const qsizetype cacheBefore = bitmapCache.size();
    qsizetype cacheWhileOpen = 0;
    bool cacheLeaked = false;
    QElapsedTimer t;

    for (int i = 0; i < rounds; ++i) {
        t.start();
        auto *w = new TWizardWindow();
        build.push_back(t.nsecsElapsed() / 1e6);

        t.restart();
        w->show();
        if (!QTest::qWaitForWindowExposed(w))
            std::fprintf(stderr, "the wizard window was not exposed\n");
        w->grab(); // one full paint of the window
        firstPaint.push_back(t.nsecsElapsed() / 1e6);
        cacheWhileOpen = bitmapCache.size();

        // NEXT through the external focuser's steps up to the completion
        // step and back: each click builds the step (circles, picture).
        w->findChild<QComboBox *>(QStringLiteral("FocusModelCombo"))->setCurrentIndex(0);
        QWidget *next = w->findChild<QWidget *>(QStringLiteral("navNextButton"));
        for (int s = 1; s <= 3; ++s) {
            t.restart();
            Click(next);
            w->grab();
            step.push_back(t.nsecsElapsed() / 1e6);
        }

        t.restart();
        delete w;
        release.push_back(t.nsecsElapsed() / 1e6);
        if (bitmapCache.size() != cacheBefore)
            cacheLeaked = true;
    }

    std::printf("wizard open: build %.2f ms median (max %.2f), show + first paint %.2f ms median (max %.2f)\n",
                Median(build), Max(build), Median(firstPaint), Max(firstPaint));
    std::printf("step change (click NEXT + repaint): %.2f ms median (max %.2f) over %zu steps\n", Median(step),
                Max(step), step.size());
    std::printf("release: %.2f ms median\n", Median(release));
    std::printf("bitmap cache: %lld entries before, %lld while a wizard is open, %s after each close\n",
                (long long)cacheBefore, (long long)cacheWhileOpen,
                cacheLeaked ? "NOT back to the start" : "back to the start");
    return cacheLeaked ? 1 : 0;
}
