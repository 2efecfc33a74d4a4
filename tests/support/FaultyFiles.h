#pragma once

#include <QString>

// A disk that fails one step of writing a file, for the tests of the files
// the programs write. Once armed on a folder, the n-th call of one step on a
// file in that folder (or on the folder itself) fails with EIO, as a failing
// or full disk would make it fail; every other call goes through untouched.
// The steps are the ones a careful writer takes: making the new file,
// writing it, flushing it to the disk, and putting it in place by a rename
// or a link.
//
// It stands in for the C library's calls in the test program that links it
// (the program exports them, so the calls Qt makes come here too). Unarmed,
// it forwards every call at once.
namespace FaultyFiles {

enum class TStep { Create, Write, Sync, Place };

// Fails the n-th call of `step` from now on (1 for the next one); n of 0
// fails none and only counts.
void Arm(const QString &folder, TStep step, int n);
void Disarm();
// Calls of each step on the folder seen since Arm.
int Calls(TStep step);
// Whether the armed failure happened, and on what: the path given to the
// call, or the one of the file or folder open on its descriptor.
bool Fired();
QString FiredOn();
// Whether the file or folder that a failed flush was for had been flushed
// once already, so that its data was on the disk all the same.
bool FlushedBefore();

QString StepName(TStep step);

} // namespace FaultyFiles
