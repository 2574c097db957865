// catalog: builds or brings up to date the catalog of a directory of
// recordings (the recorder's store, the files of `record`, another host's),
// or with --check compares it with the files and changes nothing.
#include <cstdio>
#include <memory>
#include <string>

#include "catalog/file_name.h"
#include "catalog/update.h"
#include "support/messages.h"
#include "tool.h"

namespace qelavi {

namespace {

// Keeps printed paths free of doubled slashes: "/rec//" becomes "/rec". The size test leaves "/"
// itself whole and makes back() valid on an empty string.
std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Returns kExitFail both when the check cannot be made and when it finds differences; only the
// output tells them apart. Findings go to standard output, one per line, ahead of the summary.
int Check(const std::string& dir) {
  catalog::CheckReport report;
  std::string error;
  if (!catalog::CheckCatalog(dir, &report, &error)) {
    Error("catalog: " + error);
    return kExitFail;
  }
  if (!report.unusable.empty())
    std::printf("catalog %s/%s: %s\n", dir.c_str(), catalog::kCatalogFileName,
                report.unusable.c_str());
  for (const std::string& p : report.rowsWithoutFiles) std::printf("row without file: %s\n", p.c_str());
  for (const std::string& p : report.filesWithoutRows) std::printf("file without row: %s\n", p.c_str());
  for (const std::string& p : report.changed) std::printf("changed since indexed: %s\n", p.c_str());
  if (!report.differs()) {
    std::printf("%s: the catalog matches the files\n", dir.c_str());
    return kExitOk;
  }
  std::printf("%s: the catalog differs from the files (%zu rows without files, %zu files without "
              "rows, %zu changed)\n",
              dir.c_str(), report.rowsWithoutFiles.size(), report.filesWithoutRows.size(),
              report.changed.size());
  return kExitFail;
}

}  // namespace

// The check returns before UpdateCatalog is reached, which is what keeps --check from changing
// anything.
int RunCatalog(const CatalogOptions& o) {
  const std::string dir = WithoutTrailingSlashes(o.dir);
  if (o.check) return Check(dir);
  Progress progress;
  catalog::UpdateReport report;
  std::string error;
  const bool ok = catalog::UpdateCatalog(
      dir, &report, &error, [&](std::size_t done, std::size_t total) {
        if (progress.enabled())
          progress.Update("catalog: " + std::to_string(done) + " of " + std::to_string(total) +
                          " files");
      });
  // Ends the progress display before any message is printed, whether the update succeeded or not.
  progress.Done();
  if (!report.rebuilt.empty())
    Error("catalog " + dir + "/" + catalog::kCatalogFileName + ": " + report.rebuilt +
          "; rebuilt from the files");
  if (!ok) {
    Error("catalog: " + error);
    return kExitFail;
  }
  // These errors do not suppress the summary, but a single one turns the exit code into kExitFail,
  // so a script notices an incomplete catalog.
  for (const std::string& e : report.errors) Error("catalog: " + e);
  std::printf("%s: %zu recordings (%zu indexed, %zu unchanged, %zu dropped)\n", dir.c_str(),
              report.rows, report.indexed, report.unchanged, report.dropped);
  return report.errors.empty() ? kExitOk : kExitFail;
}

cli::Command CatalogCommand() {
  // The option table holds raw pointers into this object, and they are used after this function
  // has returned. The callback's copy of the shared pointer keeps it alive; capturing by reference
  // would leave them dangling.
  auto o = std::make_shared<CatalogOptions>();
  return {"catalog",
          "Build or bring up to date the catalog of a directory of recordings",
          {
              cli::Option("--dir", &o->dir, "The directory of recordings").Required(),
              {"--check", &o->check,
               "Report rows without files and files without rows; change nothing"},
          },
          [o](const std::string&) { return RunCatalog(*o); }};
}

}  // namespace qelavi
