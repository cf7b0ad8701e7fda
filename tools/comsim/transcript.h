// The transcript of a session: each line "[seconds] > bytes" for what the
// application sent and "[seconds] < bytes" for what came back, the bytes
// escaped. What comes back is cut into pieces: a piece ends with a line
// feed, or with a carriage return that no line feed follows (a command's
// echo). A bare "\r\n" is kept as the start of the next piece, so a result
// reads "\r\nOK\r\n" as the modem framed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace comsim {

class PieceSplitter {
 public:
  struct Piece {
    int64_t time;
    std::string bytes;
  };

  void Feed(int64_t time, const std::string& bytes);
  // Ends the open piece, if any, so that it can be taken.
  void Flush();
  std::vector<Piece> Take();

 private:
  void End();

  Piece current_{};
  Piece prefix_{};
  bool open_ = false;
  bool pending_cr_ = false;
  std::vector<Piece> done_;
};

// Prints one transcript line (and traces it under "comsim").
void ShowLine(double seconds, const char* direction, const std::string& bytes,
              const char* note = nullptr);

}  // namespace comsim
