{./inc/head.html}
<h1>Ml("Certificates")</h1>
{?DisplayMsg?<p class="note">{DisplayMsg}</p>
|}<p class="note"><a href="/security/certificate{?lang?_{lang}|}.html">Ml("Certificates")</a></p>
{./inc/foot.html}
