/*
 * Registers and shuts down sockets under one lock held throughout, so remove, and the close after
 * it, waits until a running shutDownAll has finished.
 */
#include "OpenConnections.h"

#include <boost/thread/lock_guard.hpp>

#include <sys/socket.h>

void OpenConnections::add(int socket) {
    boost::lock_guard<boost::mutex> guard(lock);
    sockets.insert(socket);
}

void OpenConnections::remove(int socket) {
    boost::lock_guard<boost::mutex> guard(lock);
    sockets.erase(socket);
}

void OpenConnections::shutDownAll(int how) {
    boost::lock_guard<boost::mutex> guard(lock);
    for (int socket : sockets) {
        ::shutdown(socket, how);
    }
}
