// Session expiry: with -session-idle, a session left unused for that long is
// forgotten, and the next call that carries its cookie gets NotAuthenticated, as
// from a server that expired the session or restarted. The library checks every
// interval of that length, so a session goes between one and two intervals after
// its last call.
package main

import (
	"errors"
	"flag"
	"time"

	"github.com/vmware/govmomi/simulator"
)

var sessionIdle time.Duration

func init() {
	flagHooks = append(flagHooks, func(fs *flag.FlagSet) {
		fs.DurationVar(&sessionIdle, "session-idle", 0, "forget a session unused for this long (0: never)")
	})
	modelHooks = append(modelHooks, func(o *options, model *simulator.Model) error {
		if sessionIdle < 0 {
			return errors.New("-session-idle must not be negative")
		}
		simulator.SessionIdleTimeout = sessionIdle
		return nil
	})
}
