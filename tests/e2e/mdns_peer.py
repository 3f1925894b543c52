#!/usr/bin/python3
"""An mDNS/DNS-SD peer for the end-to-end tests, run in the peer namespace with python3-zeroconf.

  mdns_peer.py browse ADDRESS SECONDS TYPE...
      browses the service types on the interface with ADDRESS and resolves every instance found;
      prints one line per resolved instance, "TYPE|INSTANCE|SERVER|PORT|ADDRESS,...", and ends
      once every type has one resolved instance or after SECONDS.
  mdns_peer.py register ADDRESS TYPE INSTANCE PORT SERVER
      registers the instance (probed and announced by zeroconf) with the interface's address,
      prints "registered" and answers for it until SIGTERM.
  mdns_peer.py frames PCAP
      tshark's decode of the mDNS frames of a capture, one line per frame: receive time (seconds since the epoch), source, source
      port, destination, destination port, id, flags, the four counts, then the questions' names
      and types, and the records' (answers, authority, additional in turn) owner names, types,
      TTLs, cache-flush bits, A addresses, SRV ports, SRV targets and PTR targets, each list
      joined by ";", the fields by "|".
"""
import json
import subprocess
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


def records(section):
    """The records of a section of tshark's JSON in order (a repeated record is a list)."""
    for value in (section or {}).values():
        for record in value if isinstance(value, list) else [value]:
            yield record


def value(record, key):
    """A field of a record; the first where tshark gives it more than once (NSEC's types)."""
    found = record.get(key, "")
    return found[0] if isinstance(found, list) else found


def owner(record):
    for key in ("dns.resp.name", "dns.qry.name"):
        if key in record:
            return value(record, key)
    return ".".join(value(record, key) for key in ("dns.srv.service", "dns.srv.proto", "dns.srv.name"))


def frames(pcap):
    decoded = subprocess.run(["tshark", "-n", "-r", pcap, "-Y", "mdns && ip", "-T", "json",
                              "--no-duplicate-keys"], capture_output=True, check=True, text=True)
    for packet in json.loads(decoded.stdout or "[]"):
        layers = packet["_source"]["layers"]
        dns = layers["mdns"]
        dns = dns[0] if isinstance(dns, list) else dns
        questions = list(records(dns.get("Queries")))
        rrs = [record for section in ("Answers", "Authoritative nameservers", "Additional records")
               for record in records(dns.get(section))]
        fields = [layers["frame"]["frame.time_epoch"], layers["ip"]["ip.src"],
                  layers["udp"]["udp.srcport"], layers["ip"]["ip.dst"], layers["udp"]["udp.dstport"],
                  dns["dns.id"], dns["dns.flags"], dns["dns.count.queries"], dns["dns.count.answers"],
                  dns["dns.count.auth_rr"], dns["dns.count.add_rr"]]
        fields.append(";".join(owner(q) for q in questions))
        fields.append(";".join(value(q, "dns.qry.type") for q in questions))
        fields.append(";".join(owner(r) for r in rrs))
        for key in ("dns.resp.type", "dns.resp.ttl", "dns.resp.cache_flush"):
            fields.append(";".join(value(r, key) for r in rrs))
        for key, kind in (("dns.a", "1"), ("dns.srv.port", "33"), ("dns.srv.target", "33"),
                          ("dns.ptr.domain_name", "12")):
            fields.append(";".join(value(r, key) for r in rrs if value(r, "dns.resp.type") == kind))
        print("|".join(fields))
    return 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "browse":
        return browse(argv[1], float(argv[2]), argv[3:])
    if len(argv) == 6 and argv[0] == "register":
        return register(*argv[1:])
    if len(argv) == 2 and argv[0] == "frames":
        return frames(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
