"""Runs a test's child process under another user's account: what the service
does depends on who the caller is."""
import os


def switch_to(user):
    """A preexec_fn that drops the child to `user` (a pwd entry); None for no user."""
    if user is None:
        return None

    def drop():
        os.setgid(user.pw_gid)
        os.setgroups([])
        os.setuid(user.pw_uid)
    return drop
