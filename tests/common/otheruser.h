#pragma once
// Another local user: a child process that runs as "nobody", does what it is
// given (binds names, opens and locks whatever it can reach) and holds all of
// it until the object is destroyed. Acting as another user needs root; the
// tests run as root, and skip what needs it when they are not.

#include <sys/types.h>

#include <functional>

class TOtherUser {
 public:
  // Runs act as "nobody" in a child and waits up to 10 s until it is done.
  explicit TOtherUser(const std::function<void()>& act);
  // Ends the child and with it everything it holds.
  ~TOtherUser();
  TOtherUser(const TOtherUser&) = delete;
  TOtherUser& operator=(const TOtherUser&) = delete;

  // True once the child runs as the other user and has done its part.
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};
