// visim is the VI SOAP peer used by the tests: a small program around the
// govmomi simulator library that serves a generated VirtualCenter or ESX
// inventory on a loopback port.
//
// The library's own server helper cannot be wrapped (it hands its mux to the
// listener directly), so this program registers the SDK handler on its own mux
// and runs its own http.Server. That lets it rewrite the answer namespace for
// clients that speak "urn:vim2", check the login against the given user, and
// serve a certificate that a verifying client can pin. Once listening it prints
// one line, VISIM_URL=<url>, to stdout; it serves until SIGTERM or SIGINT
// (or, with -exit-on-eof, until its standard input ends).
package main

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/rsa"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"strconv"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

const libraryNamespace = "urn:vim25"

// Extensions of the simulator live in files of their own beside this one: each
// registers, from its init function, flags it adds and a patch that runs on the
// created inventory before the server starts serving.
var (
	flagHooks  []func(fs *flag.FlagSet)
	modelHooks []func(o *options, model *simulator.Model) error
)

type options struct {
	model          string
	datacenters    int
	clusters       int
	clusterHosts   int
	standaloneHost int
	vms            int
	pools          int
	datastores     int
	user           string
	password       string
	useTLS         bool
	certOut        string
	keyOut         string
	reuseCert      bool
	namespace      string
	listen         string
	exitOnEOF      bool
}

func parseOptions(args []string) (*options, error) {
	o := &options{}
	fs := flag.NewFlagSet("visim", flag.ContinueOnError)
	fs.StringVar(&o.model, "model", "vc", `inventory model: "vc" (VirtualCenter) or "esx" (single ESX host)`)
	fs.IntVar(&o.datacenters, "dc", 1, "datacenters (vc only)")
	fs.IntVar(&o.clusters, "cluster", 1, "clusters per datacenter (vc only)")
	fs.IntVar(&o.clusterHosts, "cluster-host", 3, "hosts per cluster (vc only)")
	fs.IntVar(&o.standaloneHost, "standalone-host", 1, "standalone hosts per datacenter (vc only)")
	fs.IntVar(&o.vms, "vm", 2, "VMs per standalone host and per cluster root pool (the esx host for -model esx)")
	fs.IntVar(&o.pools, "pool", 0, "child resource pools per cluster (vc only; they hold no VMs without -spread-vms)")
	fs.IntVar(&o.datastores, "ds", 1, "local datastores, mounted on every host")
	fs.StringVar(&o.user, "user", "", "the only user name Login accepts (required)")
	fs.StringVar(&o.password, "password", "", "the only password Login accepts (required)")
	fs.BoolVar(&o.useTLS, "tls", false, "serve https with a self-signed certificate")
	fs.StringVar(&o.certOut, "cert-out", "", "with -tls: PEM file the server certificate is written to (required)")
	fs.StringVar(&o.keyOut, "key-out", "", "with -tls: PEM file the private key is written to (optional)")
	fs.BoolVar(&o.reuseCert, "reuse-cert", false, "with -tls: load the pair from -cert-out and -key-out instead of generating one")
	fs.StringVar(&o.namespace, "namespace", libraryNamespace, `answer namespace: "urn:vim25" or "urn:vim2"`)
	fs.StringVar(&o.listen, "listen", "127.0.0.1:0", "loopback address to listen on; port 0 picks a free port")
	fs.BoolVar(&o.exitOnEOF, "exit-on-eof", false, "also exit when standard input ends (the launcher holds the other end, so a crashed test leaves no server behind)")
	for _, hook := range flagHooks {
		hook(fs)
	}
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	if fs.NArg() != 0 {
		return nil, fmt.Errorf("unexpected argument %q", fs.Arg(0))
	}
	if o.model != "vc" && o.model != "esx" {
		return nil, fmt.Errorf("-model must be vc or esx")
	}
	for _, n := range []int{o.datacenters, o.clusters, o.clusterHosts, o.standaloneHost, o.pools, o.datastores} {
		if n < 0 || n > 1000 {
			return nil, errors.New("inventory sizes must be between 0 and 1000")
		}
	}
	// A large site's machines all start in one root pool (see -spread-vms).
	if o.vms < 0 || o.vms > 10000 {
		return nil, errors.New("-vm must be between 0 and 10000")
	}
	if o.user == "" || o.password == "" {
		return nil, errors.New("-user and -password are required")
	}
	if o.namespace != libraryNamespace && o.namespace != "urn:vim2" {
		return nil, errors.New("-namespace must be urn:vim25 or urn:vim2")
	}
	if o.useTLS && o.certOut == "" {
		return nil, errors.New("-tls needs -cert-out")
	}
	if o.reuseCert && (!o.useTLS || o.keyOut == "") {
		return nil, errors.New("-reuse-cert needs -tls, -cert-out and -key-out")
	}
	host, _, err := net.SplitHostPort(o.listen)
	if err != nil {
		return nil, fmt.Errorf("-listen: %v", err)
	}
	if ip := net.ParseIP(host); host != "localhost" && (ip == nil || !ip.IsLoopback()) {
		return nil, errors.New("-listen must be a loopback address")
	}
	return o, nil
}

func buildModel(o *options) *simulator.Model {
	var m *simulator.Model
	if o.model == "esx" {
		m = simulator.ESX()
	} else {
		m = simulator.VPX()
		m.Datacenter = o.datacenters
		m.Cluster = o.clusters
		m.ClusterHost = o.clusterHosts
		m.Host = o.standaloneHost
		m.Pool = o.pools
	}
	m.Machine = o.vms
	m.Datastore = o.datastores
	return m
}

// newCertificate makes a self-signed certificate that is its own trust anchor
// and names the loopback addresses, so a client that verifies both the chain
// and the host name accepts it when given this certificate as its CA file.
func newCertificate() (tls.Certificate, error) {
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	tmpl := &x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "localhost", Organization: []string{"visim test server"}},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(10 * 365 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageKeyEncipherment | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.IPv4(127, 0, 0, 1), net.IPv6loopback},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

func writePEM(path, kind string, der []byte, mode os.FileMode) error {
	data := pem.EncodeToMemory(&pem.Block{Type: kind, Bytes: der})
	// Write beside and rename so a reader never sees half a file.
	tmp := path + ".tmp"
	if err := ioutil.WriteFile(tmp, data, mode); err != nil {
		return err
	}
	return os.Rename(tmp, path)
}

func serverCertificate(o *options) (tls.Certificate, error) {
	if o.reuseCert {
		return tls.LoadX509KeyPair(o.certOut, o.keyOut)
	}
	cert, err := newCertificate()
	if err != nil {
		return cert, err
	}
	if o.keyOut != "" {
		der := x509.MarshalPKCS1PrivateKey(cert.PrivateKey.(*rsa.PrivateKey))
		if err := writePEM(o.keyOut, "RSA PRIVATE KEY", der, 0600); err != nil {
			return cert, err
		}
	}
	return cert, writePEM(o.certOut, "CERTIFICATE", cert.Certificate[0], 0644)
}

// bufferedWriter holds an answer so its namespace can be rewritten before
// anything reaches the client.
type bufferedWriter struct {
	header http.Header
	status int
	body   bytes.Buffer
}

func (b *bufferedWriter) Header() http.Header { return b.header }
func (b *bufferedWriter) WriteHeader(status int) {
	if b.status == 0 {
		b.status = status
	}
}
func (b *bufferedWriter) Write(p []byte) (int, error) {
	if b.status == 0 {
		b.status = http.StatusOK
	}
	return b.body.Write(p)
}

// rewriteNamespace answers in another namespace than the library's. Only the
// quoted attribute value is replaced, so element text such as API names is
// left alone.
func rewriteNamespace(next http.Handler, namespace string) http.Handler {
	from := []byte(`"` + libraryNamespace + `"`)
	to := []byte(`"` + namespace + `"`)
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		b := &bufferedWriter{header: w.Header()}
		next.ServeHTTP(b, r)
		out := bytes.ReplaceAll(b.body.Bytes(), from, to)
		w.Header().Set("Content-Length", strconv.Itoa(len(out)))
		if b.status == 0 {
			b.status = http.StatusOK
		}
		w.WriteHeader(b.status)
		_, _ = w.Write(out)
	})
}

// perfManager replaces the library's QueryPerfCounter, which dereferences a
// nil answer and drops the connection instead of answering.
type perfManager struct {
	*simulator.PerformanceManager
}

// Get hands the property collector the managed object inside the wrapper.
func (p *perfManager) Get() mo.Reference { return p.PerformanceManager }

func (p *perfManager) QueryPerfCounter(ctx *simulator.Context, req *types.QueryPerfCounter) soap.HasFault {
	body := &methods.QueryPerfCounterBody{Res: new(types.QueryPerfCounterResponse)}
	for _, id := range req.CounterId {
		found := false
		for _, info := range p.PerfCounter {
			if info.Key == id {
				body.Res.Returnval = append(body.Res.Returnval, info)
				found = true
				break
			}
		}
		if !found {
			return &methods.QueryPerfCounterBody{
				Fault_: simulator.Fault("", &types.InvalidArgument{InvalidProperty: "counterId"}),
			}
		}
	}
	return body
}

func patchPerfManager(model *simulator.Model) {
	ref := model.ServiceContent.PerfManager
	if ref == nil {
		return
	}
	if pm, ok := simulator.Map.Get(*ref).(*simulator.PerformanceManager); ok {
		simulator.Map.Put(&perfManager{pm})
	}
}

func run(o *options) error {
	// Taken before anything is created, so a stop that comes early still cleans up.
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)

	model := buildModel(o)
	if err := model.Create(); err != nil {
		return fmt.Errorf("creating the inventory: %v", err)
	}
	defer model.Remove()
	patchPerfManager(model)
	for _, hook := range modelHooks {
		if err := hook(o, model); err != nil {
			return fmt.Errorf("preparing the inventory: %v", err)
		}
	}

	listener, err := net.Listen("tcp", o.listen)
	if err != nil {
		return err
	}
	addr := listener.Addr().(*net.TCPAddr)
	u := &url.URL{Scheme: "http", Host: net.JoinHostPort(addr.IP.String(), strconv.Itoa(addr.Port)), Path: "/sdk"}

	server := &http.Server{ReadHeaderTimeout: 30 * time.Second}
	if o.useTLS {
		cert, err := serverCertificate(o)
		if err != nil {
			listener.Close()
			return fmt.Errorf("certificate: %v", err)
		}
		server.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}}
		listener = tls.NewListener(listener, server.TLSConfig)
		u.Scheme = "https"
	}

	svc := model.Service
	// Login compares against Listen.User; any other name or password gets InvalidLogin.
	svc.Listen = &url.URL{Scheme: u.Scheme, Host: u.Host, Path: u.Path, User: url.UserPassword(o.user, o.password)}
	svc.ServeMux = http.NewServeMux()
	svc.RegisterSDK(simulator.Map)
	simulator.Map.SessionManager().ServiceHostName = u.Host

	var handler http.Handler = svc.ServeMux
	if o.namespace != libraryNamespace {
		handler = rewriteNamespace(handler, o.namespace)
	}
	server.Handler = handler

	served := make(chan error, 1)
	go func() { served <- server.Serve(listener) }()

	fmt.Fprintf(os.Stdout, "VISIM_URL=%s\n", u.String())
	_ = os.Stdout.Sync()

	if o.exitOnEOF {
		go func() {
			_, _ = io.Copy(ioutil.Discard, os.Stdin)
			stop <- syscall.SIGTERM
		}()
	}
	select {
	case <-stop:
	case err := <-served:
		return err
	}
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	if err := server.Shutdown(ctx); err != nil {
		server.Close()
	}
	return nil
}

func main() {
	o, err := parseOptions(os.Args[1:])
	if err != nil {
		if err != flag.ErrHelp {
			fmt.Fprintf(os.Stderr, "visim: %v\n", err)
		}
		os.Exit(2)
	}
	if err := run(o); err != nil {
		fmt.Fprintf(os.Stderr, "visim: %v\n", err)
		os.Exit(1)
	}
}
