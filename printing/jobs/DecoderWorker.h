// Page documents (images, TIFFs, PDFs) are decoded in a worker process: the
// agent's own executable started with kDecoderWorkerOption. The agent sends
// a file's bytes and asks page by page; the worker answers page counts, page
// sizes and one page's finished pixels at a time. A worker that crashes,
// aborts, runs out of its limits or its time fails that file with
// "The file could not be read: <why>", never the agent.
//
// At most one worker runs per CPU the agent may use; the others wait in
// arrival order (on the main thread the wait keeps serving).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/ArrivalQueue.h"
#include "core/WorkerProcess.h"
#include "printing/jobs/ImageDocument.h"
#include "printing/jobs/PdfRenderer.h"

namespace orvn {

inline constexpr const char* kDecoderWorkerOption = "--decode-worker";

// Makes the image, TIFF and PDF printers open their files in workers.
void InstallDecoderWorker();

// The executable started as the worker (the running one unless set: tests
// set the agent's).
void SetDecoderWorkerProgram(const std::string& path);
// How long the worker may take for one answer (a minute; tests shorten it).
void SetDecoderWorkerTimeout(std::chrono::milliseconds limit);

// The workers' places.
TArrivalQueue& DecoderWorkerQueue();

std::unique_ptr<TImageDocument> OpenImageDocumentInWorker(const std::string& path, const std::string& name,
                                                          TImageKind kind);
std::unique_ptr<TPdfRenderer> OpenPdfDocumentInWorker(const std::string& path, const std::string& password);

// The text of a file whose worker failed.
std::string DecoderFailureText(const std::string& reason);

// The worker process's body (after the GUI layer installed the PDF library):
// binds the libraries, locks itself down and serves the channel the argument
// names. Its exit code.
int RunDecoderWorker(const std::string& channelArgument);

// Inside the worker: answers the agent until it closes the channel; the
// process's exit code.
int ServeDecoderRequests(TWorkerChannel& channel);

// Inside the worker, after the libraries are loaded and before the first byte
// of a document is read: no network, no new files to write, no programs (a
// seccomp filter on Linux; on Windows the job object the agent made does it).
// Raises when it cannot.
void LockDownDecoderWorker();

} // namespace orvn
