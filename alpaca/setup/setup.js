// The set-up page of MireltoAlpaca. The page itself is fixed; this script
// fills it in from the server's state (JSON), and keeps the focuser's live
// values (connection, position, temperature, the focusers of the server)
// fresh once a second without reloading the page, so the forms keep what is
// being typed. Everything is set as text or as a property, never as markup.
(function () {
  'use strict';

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

  poll();
  setInterval(poll, 1000);
})();
