// The set-up page of MireltoAlpaca. The page itself is fixed; this script
// fills it in from the server's state (JSON), and keeps the focuser's live
// values (connection, position, temperature, the focusers of the server)
// fresh once a second without reloading the page, so the forms keep what is
// being typed. It draws the night's history (temperature, position, the
// moves) and the focus points with their fitted line as SVG, from the
// server's JSON, once a minute. Everything is set as text or as a property,
// never as markup.
//
// It runs in the page's head, so that night mode (remembered by the
// browser) is on before anything is drawn; the rest waits for the page.
(function () {
  'use strict';

  var nightKey = 'mirelto.setup.night';
  function remembered() {
    try { return window.localStorage.getItem(nightKey) === '1'; } catch (e) { return false; }
  }
  function setNight(on) {
    document.documentElement.classList.toggle('night', on);
    var b = document.getElementById('nightMode');
    if (b) {
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
      b.textContent = on ? 'Day mode' : 'Night mode';
    }
  }
  setNight(remembered());

  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', start);
  else
    start();

  function start() {
    var match = /^\/setup\/v1\/focuser\/(\d+)\/setup$/.exec(location.pathname);
    var number = match ? Number(match[1]) : 0;
    var base = '/setup/v1/focuser/' + number + '/';
    var filled = false;

    function element(id) { return document.getElementById(id); }
    function show(id, text) { var e = element(id); if (e) e.textContent = text; }
    function setValue(id, value) { var e = element(id); if (e) e.value = String(value); }

    function showFocusers(list) {
      var nav = element('focusers');
      while (nav.firstChild) nav.removeChild(nav.firstChild);
      if (!list || list.length < 2) return;
      list.forEach(function (f) {
        var a = document.createElement('a');
        a.href = '/setup/v1/focuser/' + f.Number + '/setup';
        a.id = 'focuser' + f.Number;
        a.textContent = f.Name + ': ' + f.Connection + (f.Connected ? ', ' + f.Position : '');
        if (f.Number === number) a.className = 'current';
        nav.appendChild(a);
      });
    }

    function showLive(s) {
      show('focuserName', s.Name);
      show('connection', s.Connection);
      show('position', s.Position);
      show('temperature', s.Temperature);
      show('moving', s.Moving ? 'moving' : 'standing');
      show('firmware', s.Firmware);
      show('serialNumber', s.SerialNumber);
      show('calibrated', s.Calibrated ? 'yes' : "no (run the manager's configuration wizard)");
      Array.prototype.forEach.call(document.querySelectorAll('.whenConnected'), function (row) {
        row.hidden = !s.Connected;
      });
      element('connectAction').value = s.Connected ? 'disconnect' : 'connect';
      show('connect', s.Connected ? 'Disconnect' : 'Connect');
      showFocusers(s.Focusers);
    }

    function addPort(select, name, selected) {
      for (var i = 0; i < select.options.length; ++i)
        if (select.options[i].value === name) { if (selected) select.selectedIndex = i; return; }
      var o = document.createElement('option');
      o.value = name;
      o.textContent = name;
      select.appendChild(o);
      if (selected) o.selected = true;
    }

    function fillForms(s) {
      if (s.Message) {
        show('message', s.Message);
        element('message').hidden = false;
      }
      addPort(element('port'), s.Port, true);
      var m = s.Motion;
      setValue('maxstep', m.MaxStep);
      element('target').max = String(m.MaxStep);
      element('stepSize').max = String(m.MaxStep);
      element('travel_positive').checked = !m.NegativeTravel;
      element('travel_negative').checked = m.NegativeTravel;
      element('reversed').checked = m.Reversed;
      element('backlashEnabled').checked = m.BacklashEnabled;
      setValue('backlash', m.BacklashSteps);
      setValue('coefficient', m.CompensationCoefficient);
      var currents = ['hold', 'run', 'acceleration', 'deceleration'];
      currents.forEach(function (name, i) {
        setValue('current_' + name, s.Currents[i]);
        element('current_' + name).max = String(s.CurrentLimits[i]);
      });
      ['acceleration', 'run', 'deceleration'].forEach(function (name, i) {
        setValue('speed_' + name, s.Speeds[i]);
        element('speed_' + name).max = String(s.SpeedLimit);
      });
      if (s.Connected && element('target').value === '') setValue('target', s.Position);
      show('settingsFile', s.SettingsFile);
      show('settingsError', s.SettingsError ? '(' + s.SettingsError + ')' : '');
      // The ports are listed apart: opening each can take its time.
      fetch('/setup/v1/ports', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (p) {
        p.Ports.forEach(function (name) { addPort(element('port'), name, false); });
        show('portsNote', p.Complete ? '' : p.Note);
      }).catch(function () { show('portsNote', 'the ports could not be listed'); });
    }

    function poll() {
      var url = base + 'state';
      // The outcome of the form posted last, once.
      if (!filled && location.search) url += location.search;
      fetch(url, {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (s) {
        showLive(s);
        if (!filled) {
          filled = true;
          fillForms(s);
        }
      }).catch(function () { show('connection', 'server not reachable'); });
    }

    element('nightMode').addEventListener('click', function () {
      var on = !document.documentElement.classList.contains('night');
      try { window.localStorage.setItem(nightKey, on ? '1' : '0'); } catch (e) { /* kept for this page only */ }
      setNight(on);
    });
    setNight(remembered());

    poll();
    setInterval(poll, 1000);
    // The time shown is remembered as night mode is.
    var rangeKey = 'mirelto.setup.history';
    try {
      var kept = window.localStorage.getItem(rangeKey);
      if (kept && element('historyRange').querySelector('option[value="' + kept.replace(/[^a-z0-9=]/g, '') + '"]'))
        element('historyRange').value = kept;
    } catch (e) { /* this night */ }
    loadHistory();
    setInterval(loadHistory, 60000);
    element('historyRange').addEventListener('change', function () {
      try { window.localStorage.setItem(rangeKey, element('historyRange').value); } catch (e) { /* not kept */ }
      loadHistory();
    });
    window.addEventListener('resize', function () { if (lastHistory) drawHistory(lastHistory); });

    // The charts.
    var svgNs = 'http://www.w3.org/2000/svg';
    var lastHistory = null;

    function svg(parent, name, attributes, text) {
      var e = document.createElementNS(svgNs, name);
      Object.keys(attributes).forEach(function (k) { e.setAttribute(k, String(attributes[k])); });
      if (text !== undefined) e.textContent = text;
      parent.appendChild(e);
      return e;
    }

    function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }

    // Round steps for an axis from lo to hi: about n of them.
    function ticks(lo, hi, n) {
      var span = hi - lo;
      if (!(span > 0)) return [lo];
      var raw = span / n;
      var p = Math.pow(10, Math.floor(Math.log10(raw)));
      var step = [1, 2, 5, 10].map(function (m) { return m * p; }).filter(function (s) { return s >= raw; })[0];
      var out = [];
      for (var v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(Number(v.toPrecision(12)));
      return out;
    }

    function range(values, pad) {
      var lo = Math.min.apply(null, values), hi = Math.max.apply(null, values);
      if (lo === hi) { lo -= pad; hi += pad; }
      var m = (hi - lo) * 0.08;
      return [lo - m, hi + m];
    }

    function two(n) { return (n < 10 ? '0' : '') + n; }
    function clock(ms) { var d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()); }

    // The frame of a chart: its size in pixels (so text keeps its size) and
    // the plot's box inside it.
    function frame(chart) {
      clear(chart);
      var w = Math.max(200, Math.round(chart.getBoundingClientRect().width));
      var h = Math.max(120, Math.round(chart.getBoundingClientRect().height));
      chart.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
      var box = {left: 52, right: w - 40, top: 10, bottom: h - 24};
      svg(chart, 'rect', {'class': 'frame', x: box.left, y: box.top, width: box.right - box.left, height: box.bottom - box.top});
      return box;
    }

    function empty(chart, box, text) {
      svg(chart, 'text', {'class': 'empty', x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2, 'text-anchor': 'middle'}, text);
    }

    function drawHistory(h) {
      lastHistory = h;
      var chart = element('historyChart');
      var box = frame(chart);
      var samples = h.Samples, moves = h.Moves;
      show('historyNote', h.Error ? h.Error : 'History file: ' + h.File);
      if (!samples.length && !moves.length) {
        empty(chart, box, 'Nothing recorded in this time yet.');
      } else {
        var t0 = h.From, t1 = h.Now;
        var x = function (t) { return box.left + (t - t0) / (t1 - t0) * (box.right - box.left); };
        var positions = samples.map(function (s) { return s[2]; }).concat(moves.map(function (m) { return m[3]; }));
        var pr = range(positions, 10);
        var yp = function (p) { return box.bottom - (p - pr[0]) / (pr[1] - pr[0]) * (box.bottom - box.top); };
        var temperatures = samples.filter(function (s) { return s[1] !== null; }).map(function (s) { return s[1]; });
        var tr = temperatures.length ? range(temperatures, 1) : [0, 1];
        var yt = function (t) { return box.bottom - (t - tr[0]) / (tr[1] - tr[0]) * (box.bottom - box.top); };
        ticks(pr[0], pr[1], 4).forEach(function (p) {
          svg(chart, 'line', {'class': 'grid', x1: box.left, x2: box.right, y1: yp(p), y2: yp(p)});
          svg(chart, 'text', {x: box.left - 4, y: yp(p) + 4, 'text-anchor': 'end'}, String(p));
        });
        if (temperatures.length)
          ticks(tr[0], tr[1], 4).forEach(function (t) {
            svg(chart, 'text', {x: box.right + 4, y: yt(t) + 4}, t + '\u00b0');
          });
        // Hours far enough apart for their labels (about 50 pixels).
        var hour = 3600000;
        var every = [1, 2, 3, 6, 12, 24, 48].map(function (n) { return n * hour; }).filter(function (e) {
          return e / (t1 - t0) * (box.right - box.left) >= 50;
        })[0] || 48 * hour;
        // Whole hours of local time (local = UTC - offset), the first at or
        // after the chart's start, east and west of Greenwich alike.
        var offset = new Date(t0).getTimezoneOffset() * 60000;
        for (var t = Math.ceil((t0 - offset) / every) * every + offset; t <= t1; t += every) {
          svg(chart, 'line', {'class': 'grid', x1: x(t), x2: x(t), y1: box.top, y2: box.bottom});
          svg(chart, 'text', {x: x(t), y: box.bottom + 16, 'text-anchor': 'middle'}, clock(t));
        }
        svg(chart, 'polyline', {id: 'positionLine', 'class': 'position',
          points: samples.map(function (s) { return x(s[0]).toFixed(1) + ',' + yp(s[2]).toFixed(1); }).join(' ')});
        // The temperature, with a gap where the sensor gave nothing.
        var d = '', pen = 'M';
        samples.forEach(function (s) {
          if (s[1] === null) { pen = 'M'; return; }
          d += pen + x(s[0]).toFixed(1) + ' ' + yt(s[1]).toFixed(1) + ' ';
          pen = 'L';
        });
        svg(chart, 'path', {id: 'temperatureLine', 'class': 'temperature', d: d.trim()});
        // The moves where each went: a client's as a triangle pointing the
        // way it went, a correction as a small diamond (told apart by their
        // shapes too, in night mode's one colour).
        moves.forEach(function (m) {
          var mx = x(m[0]), my = yp(m[3]), up = m[3] >= m[2] ? -1 : 1;
          var shape = m[1] === 'client'
            ? 'M' + (mx - 6) + ' ' + (my - 6 * up) + ' L' + (mx + 6) + ' ' + (my - 6 * up) + ' L' + mx + ' ' + (my + 4 * up) + ' Z'
            : 'M' + mx + ' ' + (my - 5) + ' L' + (mx + 4) + ' ' + my + ' L' + mx + ' ' + (my + 5) + ' L' + (mx - 4) + ' ' + my + ' Z';
          var mark = svg(chart, 'path', {'class': 'mark ' + m[1], d: shape});
          svg(mark, 'title', {}, (m[1] === 'client' ? 'Client move' : 'Correction') + ' at ' + clock(m[0]) + ': ' + m[2] + ' to ' + m[3]);
        });
      }
      drawFit(h);
    }

    function drawFit(h) {
      var chart = element('fitChart');
      var box = frame(chart);
      var points = h.Points, fit = h.Fit;
      element('useFit').disabled = !fit.Ok;
      element('fitCoefficient').value = fit.Ok ? fit.Coefficient.toFixed(2) : '';
      if (!fit.Ok)
        show('fitText', fit.Why || 'No suggestion.');
      else
        show('fitText', 'Suggested coefficient: ' + fit.Coefficient.toFixed(2) + ' steps per \u00b0C (\u00b1 ' + fit.Spread.toFixed(2) +
             '), from ' + fit.Used + ' of ' + fit.Points + ' focus points over ' + fit.Range.toFixed(1) + ' \u00b0C.');
      if (!points.length) {
        empty(chart, box, 'No focus points in this time.');
        return;
      }
      var tr = range(points.map(function (p) { return p[1]; }), 1);
      var pr = range(points.map(function (p) { return p[2]; }), 10);
      var x = function (t) { return box.left + (t - tr[0]) / (tr[1] - tr[0]) * (box.right - box.left); };
      var y = function (p) { return box.bottom - (p - pr[0]) / (pr[1] - pr[0]) * (box.bottom - box.top); };
      ticks(pr[0], pr[1], 3).forEach(function (p) {
        svg(chart, 'line', {'class': 'grid', x1: box.left, x2: box.right, y1: y(p), y2: y(p)});
        svg(chart, 'text', {x: box.left - 4, y: y(p) + 4, 'text-anchor': 'end'}, String(p));
      });
      ticks(tr[0], tr[1], 5).forEach(function (t) {
        svg(chart, 'text', {x: x(t), y: box.bottom + 16, 'text-anchor': 'middle'}, t + '\u00b0C');
      });
      if (fit.Ok) {
        // Clipped to the plot: the line over the points' temperatures.
        var a = Math.max(tr[0], Math.min(tr[1], (pr[0] - fit.Intercept) / fit.Coefficient));
        var b = Math.max(tr[0], Math.min(tr[1], (pr[1] - fit.Intercept) / fit.Coefficient));
        if (!isFinite(a) || !isFinite(b)) { a = tr[0]; b = tr[1]; }
        svg(chart, 'line', {id: 'fitLine', 'class': 'fit', x1: x(a), y1: y(fit.Intercept + fit.Coefficient * a),
                            x2: x(b), y2: y(fit.Intercept + fit.Coefficient * b)});
      }
      points.forEach(function (p) {
        var c = svg(chart, 'circle', {'class': 'point', cx: x(p[1]), cy: y(p[2]), r: 4});
        svg(c, 'title', {}, clock(p[0]) + ': ' + p[2] + ' at ' + p[1].toFixed(2) + ' \u00b0C, kept ' + Math.round(p[3] / 60) + ' min');
      });
    }

    function loadHistory() {
      fetch(base + 'history?' + element('historyRange').value, {cache: 'no-store'})
        .then(function (r) { return r.json(); })
        .then(drawHistory)
        .catch(function () { show('historyNote', 'the history could not be read'); });
    }
  }
})();
