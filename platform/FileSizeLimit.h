#pragma once

// A write past the host's limit on file size (ulimit -f) raises SIGXFSZ,
// which ends the whole process: every session with the one upload that went
// too far. Called once at start-up, before any file is written, it has the
// signal ignored, so that such a write fails with EFBIG instead and only
// that upload ends, with its reply.
void IgnoreFileSizeLimitSignal();
