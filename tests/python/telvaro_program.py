"""The built telvaro program as a child process for the Python tests: a
temporary folder with a configuration (HTTP on a free port, the database and
the log inside the folder, 1 s ticks) and the program started on it."""
import os
import socket
import subprocess
import tempfile


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Program:
    def __init__(self, binary, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.http_port = free_port()
        config = os.path.join(self.tmp, "config.yaml")
        with open(config, "w") as f:
            f.write(f"server:\n  port: {self.http_port}\ndatabase:\n  path: {self.tmp}/sim.db\n"
                    f"simulator:\n  tick_seconds: 1\nlog:\n  level: info\n  file: {self.tmp}/logs/app.log\n")
        self.proc = subprocess.Popen([binary, "-c", config], cwd=self.tmp,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        """SIGTERM, then SIGKILL when the ordered stop takes over 15 s."""
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
