// The live page: follows the program's state through server-sent events
// (/evenements) and switches outputs through POST /sorties with the token the
// operator types once. Every text from the program is set as text, never as
// markup: journal lines carry what any peer sent.
"use strict";

const CHANNELS = 16;
const ETATS = { running: "En marche", stopped: "Arrêtée", away: "Absente" };
const ACTIVE = "active";
const INACTIVE = "inactive";
const COMPTEURS = [
  ["notifications_sent", "Notifications envoyées"],
  ["commands_handled", "Commandes traitées"],
  ["last_command", "Dernière commande"],
  ["senders_refused", "Expéditeurs refusés"],
  ["arrivals_dropped", "Arrivées abandonnées"],
  ["notifications_dropped", "Notifications abandonnées"],
  ["card_recoveries", "Reprises de la carte"],
  ["mismatches", "Relectures différentes"],
];
const REFUS = {
  jeton: "Jeton refusé : tapez-le à nouveau",
  expediteur: "Commande refusée : adresse non autorisée",
  desactivee: "Commande depuis la page désactivée",
  origine: "Commande refusée : page d'un autre site",
  commande: "Commande refusée",
  "trop-long": "Commande refusée",
  "carte-arretee": "Commande ignorée : carte arrêtée",
  "file-pleine": "Commande perdue : file pleine",
  arret: "Commande perdue : le programme s'arrête",
};
const JETON = "bv5-jeton";

let etat = null;
let enAttente = null; // the switch waiting for the token

const $ = (id) => document.getElementById(id);

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function heure(iso) {
  if (!iso) return "";
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  const deux = (n) => String(n).padStart(2, "0");
  const h = `${deux(t.getHours())}:${deux(t.getMinutes())}:${deux(t.getSeconds())}`;
  const auj = new Date();
  if (t.toDateString() === auj.toDateString()) return h;
  return `${deux(t.getDate())}/${deux(t.getMonth() + 1)}/${t.getFullYear()} ${h}`;
}

function lampes(parent, bouton) {
  const liste = [];
  for (let i = 0; i < CHANNELS; i++) {
    const bit = document.createElement("div");
    bit.className = "bit";
    const numero = document.createElement("span");
    numero.textContent = String(i);
    const lampe = document.createElement(bouton ? "button" : "span");
    lampe.className = "lampe";
    lampe.dataset.n = String(i);
    if (bouton) {
      lampe.type = "button";
      lampe.addEventListener("click", () => basculer(i));
    }
    bit.append(numero, lampe);
    parent.append(bit);
    liste.push({ bit, lampe });
  }
  return liste;
}

const entrees = lampes($("entrees"), false);
const sorties = lampes($("sorties"), true);

function montrerLampe(l, visible, on, classes, titre, etiquette) {
  l.bit.classList.toggle("hors", !visible);
  l.lampe.classList.toggle("on", on);
  for (const [nom, oui] of Object.entries(classes)) l.lampe.classList.toggle(nom, oui);
  if (l.lampe.title !== titre) l.lampe.title = titre;
  l.lampe.setAttribute("aria-label", etiquette);
  if (l.lampe.tagName === "BUTTON") l.lampe.setAttribute("aria-pressed", on ? "true" : "false");
}

function montrer(e) {
  etat = e;
  const s = e.status || {};
  const carte = s.card || {};
  setText($("titre"), s.version ? `Zezuv A8R8 - ${s.version}` : "Zezuv A8R8");
  setText($("carte-spec"), carte.spec || "");
  const nomEtat = $("carte-etat");
  setText(nomEtat, ETATS[carte.state] || carte.state || "");
  nomEtat.className = `etat ${carte.state || ""}`;
  const depuis = carte.state === "away" ? carte.away_since : carte.since;
  setText($("carte-depuis"), depuis ? `depuis ${heure(depuis)}` : "");
  const erreur = $("carte-erreur");
  erreur.hidden = !carte.last_error;
  setText(erreur, carte.last_error || "");

  const ins = (s.inputs && s.inputs.bits) || "";
  const inconnues = carte.state === "away";
  const titreInconnues = inconnues
    ? `Entrées inconnues : la carte ne répond plus depuis ${heure(carte.away_since)}`
    : "";
  entrees.forEach((l, i) => {
    const on = ins[i] === "1";
    montrerLampe(l, i < ins.length, on, { inconnue: inconnues }, titreInconnues,
      `Entrée ${i} ${on ? ACTIVE : INACTIVE}`);
  });

  const outs = (s.outputs && s.outputs.bits) || "";
  const relues = s.outputs && s.outputs.read_back;
  sorties.forEach((l, i) => {
    const commandee = outs[i] === "1";
    const relue = relues ? relues[i] === "1" : commandee;
    const ecart = relue !== commandee;
    // An output the card reads back otherwise than it was switched shows what
    // the card reads, marked, as the window shows it.
    const titre = ecart
      ? `Commandée ${commandee ? ACTIVE : INACTIVE}, relue ${relue ? ACTIVE : INACTIVE}`
      : "";
    montrerLampe(l, i < outs.length, ecart ? relue : commandee, { ecart }, titre,
      `Sortie ${i} ${(ecart ? relue : commandee) ? ACTIVE : INACTIVE}`);
  });

  const corps = $("lignes").tBodies[0];
  const lignes = s.rows || [];
  while (corps.rows.length > lignes.length) corps.deleteRow(-1);
  while (corps.rows.length < lignes.length) {
    const tr = corps.insertRow();
    for (let k = 0; k < 4; k++) tr.insertCell();
  }
  lignes.forEach((r, k) => {
    const cells = corps.rows[k].cells;
    setText(cells[0], String(r.row));
    setText(cells[1], r.address);
    setText(cells[2], r.port);
    setText(cells[3], String(r.sent));
  });
  $("aucune-ligne").hidden = lignes.length > 0;

  const dl = $("compteurs");
  if (dl.children.length === 0) {
    for (const [cle, nom] of COMPTEURS) {
      const dt = document.createElement("dt");
      dt.textContent = nom;
      const dd = document.createElement("dd");
      dd.id = `compteur-${cle}`;
      dl.append(dt, dd);
    }
  }
  const c = Object.assign({}, s.counters, { mismatches: s.outputs && s.outputs.mismatches });
  for (const [cle] of COMPTEURS) {
    const v = c[cle];
    setText($(`compteur-${cle}`), cle === "last_command" ? (v ? heure(v) : "jamais") : String(v ?? ""));
  }

  const j = s.journal || {};
  journal($("journal-arrivees"), j.received || []);
  journal($("journal-traitees"), j.handled || []);
}

function journal(ol, lignes) {
  while (ol.children.length > lignes.length) ol.lastChild.remove();
  while (ol.children.length < lignes.length) ol.append(document.createElement("li"));
  lignes.forEach((t, k) => setText(ol.children[k], t));
}

function message(texte, refus) {
  const m = $("message");
  setText(m, texte);
  m.classList.toggle("refus", !!refus);
}

function jeton() {
  return sessionStorage.getItem(JETON) || "";
}

function basculer(i) {
  if (!etat) return;
  if (!etat.commande) {
    message(REFUS.desactivee, true);
    return;
  }
  const outs = (etat.status.outputs && etat.status.outputs.bits) || "";
  const paire = String.fromCharCode(65 + i) + (outs[i] === "1" ? "0" : "1");
  if (!jeton()) {
    enAttente = paire;
    demanderJeton("Tapez le jeton pour commander les sorties");
    return;
  }
  envoyer(paire);
}

function demanderJeton(texte) {
  $("jeton-form").hidden = false;
  $("jeton").focus();
  message(texte, false);
}

$("jeton-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const t = $("jeton").value.trim();
  if (!t) return;
  sessionStorage.setItem(JETON, t);
  $("jeton").value = "";
  $("jeton-form").hidden = true;
  message("", false);
  if (enAttente) {
    const p = enAttente;
    enAttente = null;
    envoyer(p);
  }
});

async function envoyer(paire) {
  let reponse;
  try {
    reponse = await fetch("/sorties", {
      method: "POST",
      headers: { Authorization: `Bearer ${jeton()}`, "Content-Type": "text/plain" },
      body: paire,
      cache: "no-store",
    });
  } catch (err) {
    message("Commande non envoyée : programme injoignable", true);
    return;
  }
  let raison = "";
  try {
    raison = (await reponse.json()).resultat || "";
  } catch (err) {
    raison = "";
  }
  if (reponse.status === 202) {
    message(`Commande envoyée : ${paire}`, false);
    return;
  }
  if (reponse.status === 401) {
    sessionStorage.removeItem(JETON);
    enAttente = paire;
    demanderJeton(REFUS.jeton);
    message(REFUS.jeton, true);
    return;
  }
  message(REFUS[raison] || `Commande refusée (${reponse.status})`, true);
}

function suivre() {
  const liaison = $("liaison");
  const source = new EventSource("/evenements");
  source.addEventListener("open", () => {
    setText(liaison, "En direct");
    liaison.className = "liaison ok";
  });
  source.addEventListener("etat", (ev) => {
    montrer(JSON.parse(ev.data));
  });
  source.addEventListener("error", () => {
    setText(liaison, "Liaison perdue, nouvel essai…");
    liaison.className = "liaison perdue";
  });
}

suivre();
