#!/usr/bin/python3
"""An mDNS/DNS-SD peer for the end-to-end tests, run in the peer namespace with python3-zeroconf.

  mdns_peer.py browse ADDRESS SECONDS TYPE...
      browses the service types on the interface with ADDRESS and resolves every instance found;
      prints one line per resolved instance, "TYPE|INSTANCE|SERVER|PORT|ADDRESS,...", and ends
      once every type has one resolved instance or after SECONDS.
  mdns_peer.py register ADDRESS TYPE INSTANCE PORT SERVER
      registers the instance (probed and announced by zeroconf) with the interface's address,
      prints "registered" and answers for it until SIGTERM.
"""
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def open_zeroconf(address):
    return Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)


def browse(address, seconds, types):
    zc = open_zeroconf(address)
    found = {}
    done = threading.Event()
    lock = threading.Lock()

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added:
            return

        def resolve():
            info = zeroconf.get_service_info(service_type, name, timeout=int(seconds * 1000))
            if info is None:
                return
            addresses = ",".join(socket.inet_ntoa(a) for a in info.addresses)
            instance = name[: -len(service_type) - 1]
            with lock:
                print(f"{service_type}|{instance}|{info.server}|{info.port}|{addresses}", flush=True)
                found[service_type] = True
                if len(found) == len(types):
                    done.set()

        threading.Thread(target=resolve, daemon=True).start()

    browser = ServiceBrowser(zc, types, handlers=[on_change])
    done.wait(seconds)
    browser.cancel()
    zc.close()
    return 0 if done.is_set() else 1


def register(address, service_type, instance, port, server):
    zc = open_zeroconf(address)
    info = ServiceInfo(service_type, f"{instance}.{service_type}", port=int(port),
                       server=server, addresses=[socket.inet_aton(address)])
    zc.register_service(info, allow_name_change=False)
    print("registered", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    zc.unregister_service(info)
    zc.close()
    return 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "browse":
        return browse(argv[1], float(argv[2]), argv[3:])
    if len(argv) == 6 and argv[0] == "register":
        return register(*argv[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
