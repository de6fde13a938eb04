// One host edit in a process of its own, so a test can run it under strace's fault injection:
// host_edit insert|remove PATH ADDRESS NAME. Exits with the errno the edit returned (0 when done).
#include <cstring>

#include "files/hosts.h"

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  const bool insert = std::strcmp(argv[1], "insert") == 0;
  const int err = insert ? zorvan::InsertHostEntry(argv[2], argv[3], argv[4])
                         : zorvan::RemoveHostEntry(argv[2], argv[3], argv[4]);
  return err > 0 && err < 64 ? err : (err == 0 ? 0 : 63);
}
