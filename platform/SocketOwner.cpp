// The process that holds a socket: the first process whose /proc/<pid>/fd has a
// link "socket:[inode]". SocketHolders remembers what it read, so a client with
// thousands of connections is read through once, not once per connection.
#include "LinuxProcessApi.h"
#include "PlatformApi.h"
#include "SocketHolders.h"

DWORD LinuxProcessApi::FindTcpConnectionOwner(const TcpConnectionInfo* info, PDWORD pid) {
    if (info == nullptr || pid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return SocketHolders::machine().find(info->inode, info->uid, *pid);
}
