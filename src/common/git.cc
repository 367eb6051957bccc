#include "common/git.h"

#include "common/child_run.h"
#include "common/text.h"

namespace kiv {

std::string git_error_text(const GitError& error) {
  switch (error.kind) {
    case GitErrorKind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case GitErrorKind::TimedOut:
      return "git: timed out";
    case GitErrorKind::NonzeroExit:
      return "git: nonzero exit: " + std::string(trim_unicode(error.detail));
    case GitErrorKind::Io:
      return "git: io error: " + error.detail;
  }
  return "git: io error: unknown error kind";
}

Result<GitStreams, GitError> run_git_streams(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run = run_child(argv, limit);
  if (!run.started) return unexpected(GitError{GitErrorKind::SpawnFailed, {}});
  if (run.io_error) return unexpected(GitError{GitErrorKind::Io, *run.io_error});
  if (run.timed_out) return unexpected(GitError{GitErrorKind::TimedOut, {}});
  if (run.exit_code != 0)
    return unexpected(GitError{GitErrorKind::NonzeroExit, lossy_utf8(run.err)});
  return GitStreams{std::string(trim_unicode(lossy_utf8(run.out))),
                    std::string(trim_unicode(lossy_utf8(run.err)))};
}

Result<std::string, GitError> run_git(const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  auto streams = run_git_streams(args, limit);
  if (!streams) return unexpected(streams.error());
  return std::move(streams->out);
}

}  // namespace kiv
